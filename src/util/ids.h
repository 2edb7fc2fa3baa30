#pragma once
// Identifiers: fresh UUID v4 text and the shared id checks.
#include <string>
#include <string_view>

#include "util/result.h"

namespace tevra {

// Lower-case hyphenated UUID version 4 from the system's secure random source.
[[nodiscard]] std::string new_id();

// 36 characters, hyphens at 8, 13, 18 and 23, hexadecimal digits of either case elsewhere.
[[nodiscard]] bool is_uuid(std::string_view text);

// The shared rule for ids passed to the mail commands: 1 to 512 bytes, else "invalid_id".
[[nodiscard]] Status check_id_len(std::string_view id);

}  // namespace tevra
