#pragma once
// Header parameters as a server's body structure lists them, read the way the
// MIME parser reads them in the message itself: RFC 2231 continuations and
// charsets, and encoded words inside values, all decoded to UTF-8.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevra::mime {

using ParamList = std::vector<std::pair<std::string, std::string>>;

// The decoded value of parameter `name` (its plain, extended and continued
// forms, names compared ASCII case-insensitively); none when absent or empty.
[[nodiscard]] std::optional<std::string> decoded_parameter(const ParamList& params, std::string_view name);

}  // namespace tevra::mime
