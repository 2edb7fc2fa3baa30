#pragma once
// The login of one IMAP or SMTP session of an account: the stored credential, with an OAuth access
// token refreshed when it expires within two minutes, and every failure told as a ReauthReason.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mail/auth/credential.h"
#include "mail/login.h"
#include "mail/auth/oauth_tokens.h"

namespace tevra {


// The health value at which an account waits for the user to sign in again.
inline constexpr int kHealthNeedsReconnect = 5;
// A stored access token is used only while it stays valid this much longer.
inline constexpr std::int64_t kRefreshMarginSeconds = 120;
// The lifetime assumed when a token answer gives none.
inline constexpr std::int64_t kDefaultTokenLifetimeSeconds = 3600;

// What the account task supplies (its actor): names, clock, health and the refresh.
struct SessionCredentialSource {
  std::string service;
  std::string user_id;
  std::string account_id;
  std::string login_name;
  std::optional<MailOAuthClient> oauth_client;
  std::function<std::int64_t()> now_seconds;                // whole seconds since the epoch
  std::function<int()> health;
  std::function<void(int)> set_health;
  std::function<void(std::string_view account_id)> mark_account_reconnect;
  // Refreshes with the account's OAuth client; unset: refresh_mail_token, "no_oauth_client" without a client.
  std::function<std::expected<RefreshedTokens, RefreshError>(const std::optional<MailOAuthClient>&,
                                                             std::string_view refresh_token)>
      oauth_access_token;
};

// Blocking (the refresh is an HTTPS request). Refreshes of one entry are serialised across the
// process and the entry is read again inside that lock, so two sessions never both spend a
// rotating refresh token.
[[nodiscard]] std::expected<LoginSecret, ReauthReason> load_session_credential(const SessionCredentialSource& source);

// The refresh step through the account's client: "no_oauth_client" when it has none.
[[nodiscard]] std::expected<RefreshedTokens, RefreshError> oauth_access_token(
    const std::optional<MailOAuthClient>& client, std::string_view refresh_token);

}  // namespace tevra
