#pragma once
// Requests to hosts named by untrusted mail (sender logos): HTTPS only, no
// redirects, no proxy, short time-outs, and only to public addresses, checked
// on every resolved address and pinned for the connection.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tevra::safe_http {

[[nodiscard]] bool is_blocked_ipv4(const std::array<std::uint8_t, 4>& a);
[[nodiscard]] bool is_blocked_ipv6(const std::array<std::uint8_t, 16>& a);

// The rules' one switch: loopback names and addresses pass (tests against local fakes only; the
// program never sets it). Address literals are refused either way.
struct GuardRules {
  bool allow_loopback = false;
  // Connecting (TLS included) and the whole request; tests shorten them.
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{15000};
};

struct CheckedUrl {
  std::string url;   // as given
  std::string host;      // lower case, trailing dots removed
  std::string url_host;  // as the URL parser gives it (the name the connection is pinned for)
  std::uint16_t port = 443;
};
// "invalid_url", "https_only" or "blocked_host" (address literals, localhost).
[[nodiscard]] Result<CheckedUrl> check_fetch_url(std::string_view url, const GuardRules& rules = {});

// The host's addresses that pass the rules, in the system's order (numeric
// text, IPv6 without brackets); "blocked_address" when none is left.
[[nodiscard]] Result<std::vector<std::string>> guarded_resolve(const std::string& host, const GuardRules& rules = {});

struct Response {
  long status = 0;
  std::string content_type;  // raw header value, empty when absent
  std::string body;
  bool too_large = false;    // reading stopped past max_body bytes
};

// A blocking GET on the guarded client: the URL must pass check_fetch_url;
// the body is read up to max_body bytes (an announced or actual larger body
// ends the transfer with too_large set).
[[nodiscard]] Result<Response> guarded_get(std::string_view url, std::size_t max_body, const GuardRules& rules = {});

// A blocking POST of `body` with that Content-Type on the same guarded client and rules.
[[nodiscard]] Result<Response> guarded_post(std::string_view url, std::string_view content_type, std::string_view body,
                                            std::size_t max_body, const GuardRules& rules = {});

}  // namespace tevra::safe_http
