/*
 * Makes random UUID text and checks ids by form alone. is_uuid accepts what new_id writes but does
 * not look at the version or variant digits.
 */
#include "util/ids.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>

namespace tevra {

std::string new_id() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // A machine without a working random source cannot make safe ids at all.
    std::abort();
  }
  // The high bits are fixed for version 4 and its variant: 0xff becomes 0x4f here and 0xbf in byte
  // 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Two digits a byte, so these hyphens land at characters 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

bool is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

Status check_id_len(std::string_view id) {
  if (id.empty() || id.size() > 512) return fail("invalid_id");
  return {};
}

}  // namespace tevra
