/*
 * Runs tables of inputs through the decisions made before a fetch connects, and through the filter
 * for logo media types. Addresses are parsed into bytes and handed to the IPv4 or IPv6 rule, while
 * URLs go to a check that returns either a normalised host and port or an error name. A host can
 * thus be refused in two places: for its text, as blocked_host, or for the addresses it resolves
 * to, as blocked_address. The tests share no state and need no server, so their order does not
 * matter.
 */
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "mail/avatars/logo_fetch.h"
#include "mail/safe_http/safe_http.h"

namespace tevra::safe_http {
namespace {

// The IPv4 form is tried first; inet_pton accepts only a dotted quad there, so any text with a
// colon goes on to the IPv6 rule. The EXPECT keeps a mistyped table entry from passing quietly as
// an address that happens to be blocked.
bool blocked(const std::string& text) {
  std::array<std::uint8_t, 16> v6{};
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return is_blocked_ipv4(v4);
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), v6.data()), 1) << text;
  return is_blocked_ipv6(v6);
}

TEST(AddressRules, RangeEdges) {
  struct Case {
    const char* address;
    bool blocked;
  } cases[] = {
      {"0.0.0.0", true},          {"8.8.8.8", false},          {"10.255.255.255", true},
      {"100.63.255.255", false},  {"100.64.0.0", true},        {"127.0.0.1", true},
      {"169.254.1.1", true},      {"172.15.255.255", false},   {"172.31.255.255", true},
      {"172.32.0.0", false},      {"192.0.0.8", true},         {"192.0.2.1", true},
      {"192.168.1.1", true},      {"198.17.255.255", false},   {"198.19.255.255", true},
      {"198.51.100.7", true},     {"203.0.113.9", true},       {"223.255.255.255", false},
      {"224.0.0.0", true},        {"255.255.255.255", true},   {"::", true},
      {"::1", true},              {"::ffff:10.1.2.3", true},   {"::ffff:8.8.8.8", false},
      {"::8.8.8.8", true},        {"ff02::1", true},           {"fd00::1", true},
      {"fc00::", true},           {"fe7f::", false},           {"fe80::1", true},
      {"fec0::1", true},          {"feff::", true},            {"64:ff9b::1", true},
      {"2001:db9::", false},      {"2001:db8:ffff::", true},   {"2002::1", true},
      {"2001:4860::8888", false}, {"2606:4700::1111", false},
      // Tunnels that carry an IPv4 address inside, and the other ranges no
      // public server sits in.
      {"2001::1", true},              {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true},
      {"2001:1::1", false},           {"2001:2::1", true},           {"2001:2:1::1", false},
      {"2001:10::1", true},           {"2001:2f::1", true},          {"2001:30::1", false},
      {"3fff::1", true},              {"3fff:fff::1", true},         {"3fff:1000::", false},
      {"100::1", true},               {"100:0:0:1::", false},        {"5f00::1", true},
      {"::ffff:0:8.8.8.8", true},     {"192.88.99.1", true},         {"192.88.100.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(blocked(c.address), c.blocked);
  }
}

TEST(CheckFetchUrl, RefusesOtherSchemesLiteralsAndLocalNames) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: passes
  } cases[] = {
      {"http://example.com/", "https_only"},
      {"ftp://example.com/", "https_only"},
      {"mailto:a@example.com", "https_only"},
      {"HTTPS://Example.COM/x", nullptr},
      {"https://example.com:8443/icon", nullptr},
      {"https://localhost/", "blocked_host"},
      {"https://LOCALHOST./", "blocked_host"},
      {"https://mail.localhost/", "blocked_host"},
      {"https://a.b.localhost../", "blocked_host"},
      {"https://127.0.0.1/", "blocked_host"},
      {"https://[::1]/", "blocked_host"},
      {"https://8.8.8.8/", "blocked_host"},
      {"https://[2001:4860::8888]/", "blocked_host"},
      {"https://0x7f.1/", "blocked_host"},
      {"https://2130706433/", "blocked_host"},
      {"not a url", "invalid_url"},
      {"https://", "invalid_url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = check_fetch_url(c.url);
    if (!c.error) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The host comes back in lower case and without its trailing dot, so later comparisons see one
  // spelling; a port other than the default is kept.
  auto ok = check_fetch_url("https://Example.COM.:8443/x");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->host, "example.com");
  EXPECT_EQ(ok->port, 8443);
}

TEST(GuardedResolve, NeverConnectsToLoopback) {
  // "localhost" resolves to loopback addresses only: nothing is left to connect to.
  auto r = guarded_resolve("localhost");
  // The error differs from the blocked_host that check_fetch_url gives for the same name, because
  // here the resolved addresses decide.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "blocked_address");
}

// Normalising lowers the case, drops parameters from the semicolon on and trims spaces. A control
// character makes the whole value empty, and the empty string is not an accepted type, so such a
// value fails the second check.
TEST(LogoMediaType, NormalisesAndFilters) {
  EXPECT_EQ(logo_media_type("IMAGE/PNG; charset=binary"), "image/png");
  EXPECT_EQ(logo_media_type(" image/x-icon "), "image/x-icon");
  EXPECT_EQ(logo_media_type("image/png\x01"), "");
  EXPECT_TRUE(is_logo_media_type("image/png"));
  EXPECT_TRUE(is_logo_media_type("image/svg+xml"));
  EXPECT_TRUE(is_logo_media_type("image/vnd.microsoft.icon"));
  EXPECT_FALSE(is_logo_media_type("image/jpeg"));
  EXPECT_FALSE(is_logo_media_type("image/gif"));
  EXPECT_FALSE(is_logo_media_type(""));
  // Only the exact types: anything after them would reach the page's data URL.
  for (const char* t : {"image/png,x", "image/pngx", "image/svg+xml\"onload", "image/x-icon image/png",
                        "image/vnd.microsoft.icon2"}) {
    // Both functions are chained because normalising must not trim a value such as "image/png,x"
    // down to an accepted type.
    EXPECT_FALSE(is_logo_media_type(logo_media_type(t))) << t;
  }
}

}  // namespace
}  // namespace tevra::safe_http
