#pragma once
// Reading the fields threading, classification and the lists need out of a raw
// header block. Never fails: what can't be read stays empty.
#include "mail/address.h"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra {


struct ParsedHeaders {
  std::optional<std::int64_t> date_ms;
  std::vector<std::string> references;
  std::string from_name;
  std::string from_email;
  std::vector<Address> to;
  std::vector<Address> cc;
  std::string subject;
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> list_unsubscribe, list_unsubscribe_post, list_id;
  std::optional<std::string> precedence, auto_submitted;  // ASCII lower case
  bool is_calendar = false;
};

// How much of one field's value is read. Only a broken or hostile message has a
// longer field; its beginning is kept, cut after the last whole list entry.
inline constexpr std::size_t kHeaderFieldBound = 256u << 10;

ParsedHeaders parse_header_fields(std::string_view header);
// Trim, drop every leading "<" and trailing ">", trim again.
std::string normalize_message_id(std::string_view id);

}  // namespace tevra
