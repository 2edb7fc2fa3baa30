#pragma once
// `SearchQuery`: the structured search the page sends inside `mail_search`.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mail/store/mailbox_role.h"
#include "util/result.h"

namespace tevra {

struct SearchQuery {
  std::vector<std::string> words;
  std::vector<std::string> from;
  std::vector<std::string> to;
  std::vector<std::string> subject;
  bool has_attachment = false;
  bool is_unread = false;
  bool is_pinned = false;
  std::optional<MailboxRole> in_role;
  std::optional<std::string> in_mailbox_id;
  std::optional<std::int64_t> before_ms;
  std::optional<std::int64_t> after_ms;
  std::optional<std::string> account_id;
  std::uint32_t limit = 0;
};

// An object (unknown keys ignored, absent keys default, null only where the
// key allows it) or an array of the values in key order (trailing ones may be
// left off). Errors name the offending key or value. The value is already
// parsed, so a key given twice has been settled by the parser (last wins).
[[nodiscard]] Result<SearchQuery> parse_search_query(const nlohmann::json& value);

}  // namespace tevra
