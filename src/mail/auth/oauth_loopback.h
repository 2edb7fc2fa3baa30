#pragma once
// The browser half of an OAuth 2 sign-in for a native program: a one-shot HTTP listener on the
// IPv4 loopback address receives the authorization redirect (authorization code with PKCE).
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tevra {

struct LoopbackAuthorization {
  std::string authorization_endpoint;  // absolute URL
  std::string client_id;
  std::vector<std::string> scopes;     // sent in this order, joined with spaces
  std::string code_challenge;          // S256
  std::string page_label;              // shown on the browser's result page, e.g. "Email"
};

struct LoopbackOptions {
  // Opens the user's browser at the URL (the program passes AppHandle::open_url).
  std::function<Status(std::string_view url)> open_browser;
  // How long to wait for the redirect after the browser was opened.
  std::chrono::milliseconds callback_wait{180'000};
  // How long one accepted connection may take to deliver its request line.
  std::chrono::milliseconds read_wait{10'000};
};

struct CallbackResult {
  std::string code;
  std::string redirect_uri;  // the exact redirect URI of the authorization request
};

// Blocking: binds the listener, opens the browser, waits for the one redirect and answers it.
// Errors are the texts "oauth_callback_timeout", "oauth_state_mismatch", "oauth_provider_error:<error>" …
[[nodiscard]] Result<CallbackResult> run_loopback_authorization(const LoopbackAuthorization& request,
                                                                const LoopbackOptions& options);

// `n` bytes from the secure random source as base64url without padding (24 → 32 characters).
[[nodiscard]] std::string random_urlsafe_token(std::size_t n);
[[nodiscard]] std::string base64url_no_pad(std::string_view bytes);
// base64url(SHA-256(verifier)), the S256 code challenge.
[[nodiscard]] std::string pkce_challenge(std::string_view verifier);

// Splits a query on "&", each piece on its first "=", form-decodes both halves (invalid UTF-8
// becomes U+FFFD); a later name replaces an earlier one.
[[nodiscard]] std::map<std::string, std::string> parse_callback_query(std::string_view query);

// The query parameters of the request line at the start of `raw` (what the browser sent to the
// listener). Errors: "oauth_callback_invalid_request", "oauth_callback_parse_failed:<reason>".
[[nodiscard]] Result<std::map<std::string, std::string>> callback_request_params(std::string_view raw);

// The authorization URL: the endpoint with the nine sign-in parameters appended to its query.
[[nodiscard]] Result<std::string> build_authorization_url(const LoopbackAuthorization& request,
                                                          std::string_view redirect_uri, std::string_view state);

}  // namespace tevra
