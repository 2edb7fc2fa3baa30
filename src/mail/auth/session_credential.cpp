/*
 * Produces the login secret for a mail session from the stored credential, renewing an OAuth token
 * when it is close to expiry. load_session_credential checks the account's health, fixes the
 * current time and calls load, which returns a password or a fresh enough token directly.
 * Otherwise load takes the entry's mutex, reads the entry again, refreshes and saves before it
 * returns the token. Failures that need the user are recorded in the account's health, which stops
 * later calls early.
 */
#include "mail/auth/session_credential.h"

#include <map>
#include <memory>
#include <mutex>

#include "mail/auth/keychain.h"
#include "util/time.h"

namespace tevra {

namespace {

// One mutex per credential entry, for the life of the process (one per connected account).
std::shared_ptr<std::mutex> entry_lock(const std::string& service, const std::string& user) {
  // Guards the map alone and is released on return, so a slow refresh of one entry does not hold
  // up lookups for others.
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mutex);
  // The newline keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would share
  // a key.
  auto& slot = registry[service + '\n' + user];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

bool still_good(std::int64_t now, std::int64_t expires_at) {
  // The comparison is strict: at time 1000 a token expiring at 1120 is refreshed, one expiring at
  // 1121 is used. Saturation keeps the sum from overflowing.
  return saturating_add(now, kRefreshMarginSeconds) < expires_at;
}

LoginSecret oauth_login(const SessionCredentialSource& s, std::string token) {
  return LoginSecret{LoginKind::OAuthToken, s.login_name, std::move(token)};
}

std::expected<LoginSecret, ReauthReason> load(const SessionCredentialSource& s, std::int64_t now) {
  auto loaded = load_credential(s.service, s.user_id, s.account_id);
  // A failed read is transient and may be retried, while a successful read that finds no entry
  // means the secret is missing.
  if (!loaded) return std::unexpected(ReauthTransient{loaded.error()});
  if (!*loaded) return std::unexpected(ReauthMissingSecret{});
  if (auto* p = std::get_if<PasswordCredential>(&**loaded)) {
    return LoginSecret{LoginKind::Password, s.login_name, p->password};
  }
  auto stored = std::get<OAuthCredential>(**loaded);
  if (still_good(now, stored.expires_at)) return oauth_login(s, std::move(stored.access_token));

  // Serialise refreshes of this entry; another caller may have refreshed while we waited.
  std::string user = mail_credential_user(s.user_id, s.account_id);
  auto mutex = entry_lock(s.service, user);
  std::lock_guard lock(*mutex);
  // The entry may have been renewed, removed or replaced by a password during the wait, so each
  // check is made again on the new copy.
  auto again = load_credential(s.service, s.user_id, s.account_id);
  if (!again) return std::unexpected(ReauthTransient{again.error()});
  if (!*again) return std::unexpected(ReauthMissingSecret{});
  if (auto* p = std::get_if<PasswordCredential>(&**again)) {
    return LoginSecret{LoginKind::Password, s.login_name, p->password};
  }
  stored = std::get<OAuthCredential>(**again);
  if (still_good(now, stored.expires_at)) return oauth_login(s, std::move(stored.access_token));
  if (!stored.refresh_token) return std::unexpected(ReauthReconnect{});

  // The source's own refresh function takes precedence; the free function is the default.
  auto refreshed = s.oauth_access_token ? s.oauth_access_token(s.oauth_client, *stored.refresh_token)
                                        : oauth_access_token(s.oauth_client, *stored.refresh_token);
  if (!refreshed) {
    if (std::holds_alternative<InvalidGrant>(refreshed.error())) return std::unexpected(ReauthReconnect{});
    return std::unexpected(ReauthTransient{std::get<std::string>(refreshed.error())});
  }
  OAuthCredential next;
  next.access_token = refreshed->access_token;
  // An answer without a refresh token leaves the stored one in force.
  next.refresh_token = refreshed->refresh_token && !refreshed->refresh_token->empty() ? refreshed->refresh_token
                                                                                      : stored.refresh_token;
  // With no lifetime given, a refresh at 1000 stores 4600, and the margin makes 4480 the first
  // second at which the token is renewed again.
  next.expires_at = saturating_add(now, refreshed->expires_in.value_or(kDefaultTokenLifetimeSeconds));
  // Saved while the mutex is still held, so the next waiting caller reads the new tokens. If
  // saving fails, the caller gets a transient error and no token.
  if (auto saved = save_account_credential({s.service, s.user_id}, s.account_id, next); !saved) {
    return std::unexpected(ReauthTransient{saved.error()});
  }
  return oauth_login(s, std::move(next.access_token));
}

}  // namespace

std::expected<RefreshedTokens, RefreshError> oauth_access_token(const std::optional<MailOAuthClient>& client,
                                                                std::string_view refresh_token) {
  if (!client) return std::unexpected(RefreshError(std::string("no_oauth_client")));
  return refresh_mail_token(*client, refresh_token);
}

std::expected<LoginSecret, ReauthReason> load_session_credential(const SessionCredentialSource& source) {
  // Answers without reading the credential or contacting the provider, until the health value
  // changes.
  if (source.health && source.health() == kHealthNeedsReconnect) return std::unexpected(ReauthReconnect{});
  std::int64_t now = source.now_seconds ? source.now_seconds() : now_ms() / 1000;
  auto result = load(source, now);
  // Transient and admin-consent failures leave the health alone, so the next call tries again.
  if (!result && (std::holds_alternative<ReauthReconnect>(result.error()) ||
                  std::holds_alternative<ReauthMissingSecret>(result.error()))) {
    if (source.set_health) source.set_health(kHealthNeedsReconnect);
    if (source.mark_account_reconnect) source.mark_account_reconnect(source.account_id);
  }
  return result;
}

}  // namespace tevra
