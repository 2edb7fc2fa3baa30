#pragma once
// The token side of OAuth 2 for Google and Microsoft: code exchange (with the loopback sign-in),
// refresh, the mail refresh settings and the classification of sign-in failures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mail/accounts/provider.h"
#include "mail/auth/mail_auth_config.h"
#include "mail/auth/oauth_loopback.h"
#include "util/result.h"

namespace tevra {

// Where the providers' endpoints are. The program uses `production`; tests point at a fake.
struct OAuthEndpoints {
  std::string google_authorization;
  std::string google_token;
  std::string google_userinfo;
  std::string microsoft_authorization;
  std::string microsoft_token;

  [[nodiscard]] static OAuthEndpoints production();
  // The same paths under another origin, e.g. "https://127.0.0.1:4431".
  [[nodiscard]] static OAuthEndpoints at(std::string_view origin);
};

// The Outlook resource's mail scopes.
inline constexpr std::string_view kOutlookImapScope = "https://outlook.office.com/IMAP.AccessAsUser.All";
inline constexpr std::string_view kOutlookSmtpScope = "https://outlook.office.com/SMTP.Send";

struct OAuthFlowClient {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::vector<std::string> scopes;
  std::string page_label;
};

struct OAuthTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> token_type;
  std::optional<std::string> scope;
};

// Strict reading of a token endpoint's JSON (object, or array of the five fields).
[[nodiscard]] Result<OAuthTokenResponse> parse_token_response(std::string_view text);

// Blocking: PKCE pair, browser sign-in through the loopback listener, then the code redeemed at
// the token endpoint. Errors: the loopback texts, "oauth_token_request_failed:…",
// "oauth_token_parse_failed:…", "oauth_token_exchange_failed:<body>".
[[nodiscard]] Result<OAuthTokenResponse> exchange_auth_code(const OAuthFlowClient& client,
                                                            const LoopbackOptions& options);

struct InvalidGrant {};
// A refresh failure: the grant is gone (the user must sign in again), or another failure text.
using RefreshError = std::variant<InvalidGrant, std::string>;

// Blocking refresh_token grant.
[[nodiscard]] std::expected<OAuthTokenResponse, RefreshError> refresh_oauth_token(
    std::string_view token_endpoint, std::string_view client_id, std::string_view refresh_token,
    const std::optional<std::string>& client_secret, const std::optional<std::string>& scope);

struct MailOAuthClient {
  std::string token_endpoint;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> scope;
};

// None for providers without OAuth (icloud, imap) or without a configured client id.
[[nodiscard]] std::optional<MailOAuthClient> build_mail_oauth_client(
    Provider provider, const MailAuthConfig& config, const OAuthEndpoints& endpoints = OAuthEndpoints::production());

struct RefreshedTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
};

[[nodiscard]] std::expected<RefreshedTokens, RefreshError> refresh_mail_token(const MailOAuthClient& client,
                                                                              std::string_view refresh_token);

// The account error a mail connect answers for a sign-in failure text.
[[nodiscard]] std::string classify_oauth_error(Provider provider, std::string_view text);

// Account authentication errors and their texts.
struct ReauthReconnect {};
struct ReauthAdminConsent {
  std::string provider_code;
};
struct ReauthMissingSecret {};
struct ReauthTransient {
  std::string detail;
};
using ReauthReason = std::variant<ReauthReconnect, ReauthAdminConsent, ReauthMissingSecret, ReauthTransient>;
[[nodiscard]] std::string reauth_reason_text(const ReauthReason& reason);

}  // namespace tevra
