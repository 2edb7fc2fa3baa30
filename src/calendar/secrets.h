#pragma once
// Calendar secrets in the OS credential store: entry names per owner, the stored records, and
// keeping an account's access token valid.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/endpoints.h"
#include "mail/auth/oauth_tokens.h"
#include "util/result.h"

namespace tevra {
struct AppState;
}

namespace tevra::calendar {

struct StoredCalendarTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> token_type;
  std::optional<std::string> scope;
  std::optional<std::int64_t> expires_at;  // unknown when absent
};

struct CaldavCredentials {
  std::string server_url;
  std::string username;
  std::string password;
};

[[nodiscard]] std::int64_t unix_now_secs();

// The signed-in cloud user's id, or "local" (also when the session lock is poisoned).
[[nodiscard]] std::string calendar_owner_id(AppState& state);

// "calendar_<kind>_<owner>_<key>".
[[nodiscard]] std::string calendar_entry_name(std::string_view kind, std::string_view owner, std::string_view key);

// base64url (no padding) of the first 12 bytes of SHA-256: 16 characters.
[[nodiscard]] std::string short_digest(std::string_view text);
[[nodiscard]] std::string caldav_credential_key(std::string_view server_url_text, std::string_view username);

// Record texts (compact JSON) and their readers.
[[nodiscard]] std::string write_stored_tokens(const StoredCalendarTokens& tokens);
[[nodiscard]] std::optional<StoredCalendarTokens> read_stored_tokens(std::string_view text);
[[nodiscard]] std::string write_caldav_credentials(const CaldavCredentials& credentials);
[[nodiscard]] std::optional<CaldavCredentials> read_caldav_credentials(std::string_view text);
[[nodiscard]] std::string write_ics_feed_secret(std::string_view url);
[[nodiscard]] std::optional<std::string> read_ics_feed_secret(std::string_view text);

[[nodiscard]] std::optional<StoredCalendarTokens> load_calendar_tokens(std::string_view service,
                                                                       std::string_view provider,
                                                                       std::string_view owner,
                                                                       std::string_view account_id);
// Errors: "calendar_keychain_serialize_failed:…", "calendar_keychain_save_failed:…".
[[nodiscard]] Status store_calendar_tokens(std::string_view service, std::string_view provider, std::string_view owner,
                                           std::string_view account_id, const OAuthTokenResponse& answer);

// Blocking. A usable access token for the account; refreshes and stores it when it has 120
// seconds or less left. `provider` is "microsoft"; anything else means Google.
[[nodiscard]] Result<std::string> refresh_calendar_tokens(std::string_view provider, std::string_view account_id,
                                                          AppState& state,
                                                          const CalendarEndpoints& endpoints);

}  // namespace tevra::calendar
