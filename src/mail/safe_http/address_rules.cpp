/*
 * Decides from an address's raw bytes, in network order, whether it lies in a range that requests
 * must not reach. The IPv4 check compares with a table of prefixes; the IPv6 check tests leading
 * bytes range by range and hands IPv4-mapped addresses to the IPv4 check. Both list what is
 * refused, so an address that matches nothing passes.
 */
#include "mail/safe_http/safe_http.h"

namespace tevra::safe_http {

namespace {

bool in_v4(const std::array<std::uint8_t, 4>& a, std::uint32_t net, int bits) {
  const std::uint32_t v = (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) | (std::uint32_t(a[2]) << 8) | a[3];
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
  return (v & mask) == (net & mask);
}

constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) | std::uint32_t(d);
}

}  // namespace

bool is_blocked_ipv4(const std::array<std::uint8_t, 4>& a) {
  static constexpr struct {
    std::uint32_t net;
    int bits;
  } kRanges[] = {{v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10},
                 {v4(127, 0, 0, 0), 8},    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},
                 {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},   {v4(192, 168, 0, 0), 16},
                 {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
                 {v4(224, 0, 0, 0), 4},    {v4(240, 0, 0, 0), 4},
                 {v4(192, 88, 99, 0), 24}};  // 6to4 relay anycast: a tunnel entry
  for (const auto& r : kRanges)
    if (in_v4(a, r.net, r.bits)) return true;
  return false;
}

bool is_blocked_ipv6(const std::array<std::uint8_t, 16>& a) {
  bool first80_zero = true;
  for (int i = 0; i < 10; ++i) first80_zero = first80_zero && a[i] == 0;
  if (first80_zero && a[10] == 0xff && a[11] == 0xff)
    return is_blocked_ipv4({a[12], a[13], a[14], a[15]});
  // ::, ::1 and every IPv4-compatible ::a.b.c.d
  if (first80_zero && a[10] == 0 && a[11] == 0) return true;
  if (a[0] == 0xff) return true;                                  // ff00::/8
  // The mask drops the lowest bit, so first bytes 0xfc and 0xfd both match.
  if ((a[0] & 0xfe) == 0xfc) return true;                         // fc00::/7
  // Only the top bit of the second byte is tested, which takes in fe80 through feff, link-local
  // and the old site-local range alike.
  if (a[0] == 0xfe && (a[1] & 0x80) == 0x80) return true;         // fe80::/9
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b) return true;  // 64:ff9b::/32
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return true;  // 2001:db8::/32
  // These addresses carry an IPv4 address in the next four bytes; the whole prefix is refused
  // without looking at it.
  if (a[0] == 0x20 && a[1] == 0x02) return true;                  // 2002::/16
  // Tunnels and ranges without public servers. Teredo hides an IPv4 address
  // (a private one too) in the prefix's lower bits.
  const bool p2001 = a[0] == 0x20 && a[1] == 0x01;
  if (p2001 && a[2] == 0x00 && a[3] == 0x00) return true;                          // 2001::/32 Teredo
  if (p2001 && a[2] == 0x00 && a[3] == 0x02 && a[4] == 0 && a[5] == 0) return true;  // 2001:2::/48 benchmarking
  // The upper half of the fourth byte decides: 0x10 to 0x1f match here, 0x20 to 0x2f on the next
  // line.
  if (p2001 && a[2] == 0x00 && (a[3] & 0xf0) == 0x10) return true;                 // 2001:10::/28 ORCHID
  if (p2001 && a[2] == 0x00 && (a[3] & 0xf0) == 0x20) return true;                 // 2001:20::/28 ORCHIDv2
  if (a[0] == 0x3f && a[1] == 0xff && (a[2] & 0xf0) == 0x00) return true;          // 3fff::/20 documentation
  if (a[0] == 0x01 && a[1] == 0x00 && a[2] == 0 && a[3] == 0 && a[4] == 0 && a[5] == 0 && a[6] == 0 && a[7] == 0)
    return true;                                                                    // 100::/64 discard
  if (a[0] == 0x5f && a[1] == 0x00) return true;                                   // 5f00::/16 segment routing
  bool first64_zero = true;
  for (int i = 0; i < 8; ++i) first64_zero = first64_zero && a[i] == 0;
  // The 0xffff sits in bytes 8 and 9 here, not in 10 and 11 as in the mapped form, so the earlier
  // test does not catch it.
  if (first64_zero && a[8] == 0xff && a[9] == 0xff && a[10] == 0 && a[11] == 0) return true;  // ::ffff:0:0/96 translated
  return false;
}

}  // namespace tevra::safe_http
