#pragma once
// Address suggestions for the composer: senders of stored mail and the To recipients of sent
// mail whose address, name or a later word of the name begins with what was typed, most
// frequent first; the user's own addresses never.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mail/store/mail_store.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {
struct MailHostState;
}

namespace tevra::send {

struct CorrespondentsIn {
  std::string prefix;
  std::uint32_t limit = 0;
};
[[nodiscard]] Result<CorrespondentsIn> parse_correspondents_in(const Json& value);

struct Correspondent {
  std::string name;
  std::string email;
  std::int64_t count = 0;
};

// `needle` already trimmed and lower-cased, not empty; limit 1..50.
[[nodiscard]] StoreResult<std::vector<Correspondent>> query_correspondents(MailStore& store, std::string_view needle,
                                                                           std::uint32_t limit);

// The command's logic: "invalid_prefix" past 256 bytes, "mail_not_started", store errors as text.
[[nodiscard]] Result<Json> run_correspondents(MailHostState& host, const CorrespondentsIn& in);

}  // namespace tevra::send
