#pragma once
// The address check of a remote-image permission.
#include <string_view>

#include "util/result.h"

namespace tevra {

inline constexpr std::size_t kMaxImageAddressBytes = 320;

// Trimmed, 1 to 320 bytes, no control or white-space character; else "invalid_address".
[[nodiscard]] Status check_image_address(std::string_view address);

}  // namespace tevra
