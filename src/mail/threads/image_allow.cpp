/*
 * Refuses an address that is empty or too long in bytes after trimming, then scans whole
 * characters; next_char advances the index, so the loop has none.
 */
#include "mail/threads/image_allow.h"

#include "mail/store/text.h"
#include "util/text.h"

namespace tevra {

Status check_image_address(std::string_view address) {
  const std::string_view a = text::trim(address);
  if (a.empty() || a.size() > kMaxImageAddressBytes) return fail("invalid_address");
  for (std::size_t i = 0; i < a.size();) {
    const char32_t c = text::next_char(a, i);
    if (is_control(c) || text::is_white_space(c)) return fail("invalid_address");
  }
  return {};
}

}  // namespace tevra
