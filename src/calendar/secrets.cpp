/*
 * Turns calendar secrets into JSON texts and back, and keeps OAuth tokens in the keychain under
 * names built from provider, owner and account. The readers give none for a text they cannot use,
 * so damaged tokens look the same as missing ones. refresh_calendar_tokens ties this together: it
 * loads the tokens, returns the access token while it has time left, and otherwise refreshes and
 * stores them under a lock for that entry. That lock is process-wide state shared by all callers.
 */
#include "calendar/secrets.h"

#include <openssl/sha.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "mail/auth/keychain.h"
#include "mail/auth/oauth_loopback.h"
#include "shared/app_state.h"
#include "util/json.h"
#include "util/json_read.h"
#include "util/text.h"

namespace tevra::calendar {

namespace {

// An unset value is written as null, which opt_string and opt_int read back as unset.
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Reads a flat JSON object; none when it does not parse, is not an object or repeats a key.
std::optional<Json> read_object(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (has_duplicate_key(*parsed, it.key())) return std::nullopt;
  }
  return std::move(*parsed);
}

// A present, non-null member must be a string; answers false when it has another type.
bool opt_string(const Json& o, const char* key, std::optional<std::string>& out) {
  // A missing or null member is fine and leaves `out` untouched.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool opt_int(const Json& o, const char* key, std::optional<std::int64_t>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  auto v = read_i64(*it);
  if (!v) return false;
  out = *v;
  return true;
}

// A missing or null member fails here, but an empty string passes.
bool req_string(const Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// One mutex per token entry, for the life of the process (one per connected calendar account).
std::shared_ptr<std::mutex> refresh_lock(std::string_view service, const std::string& entry) {
  // This mutex guards only the map and is released on return, so a slow refresh of one account
  // does not hold up the others.
  static std::mutex registry_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mutex);
  // The line break keeps the two parts apart: without it "a" with "bc" and "ab" with "c" would
  // share one lock.
  auto& slot = registry[std::string(service) + '\n' + entry];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::string label_of(std::string_view provider) { return provider == "microsoft" ? "outlook" : "google"; }

// For "microsoft" and "reauth" the text is "outlook_calendar_reauth:reconnect_outlook_account".
std::string token_error(std::string_view provider, std::string_view middle) {
  std::string label = label_of(provider);
  return label + "_calendar_" + std::string(middle) + ":reconnect_" + label + "_account";
}

}  // namespace

std::int64_t unix_now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string calendar_owner_id(AppState& state) {
  // The id is copied while the session lock is held. A failed lock and a missing session both give
  // "local".
  auto lock = state.session.lock();
  if (!lock) return "local";
  std::optional<AuthSession>& session = **lock;
  if (!session) return "local";
  return session->user.id;
}

// Storing and loading must pass the same three parts. Stored entries are found by this exact text,
// so another format would leave them unreachable.
std::string calendar_entry_name(std::string_view kind, std::string_view owner, std::string_view key) {
  return "calendar_" + std::string(kind) + "_" + std::string(owner) + "_" + std::string(key);
}

std::string short_digest(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The first 12 of the 32 digest bytes become 16 characters, with no padding needed.
  return base64url_no_pad(std::string_view(reinterpret_cast<const char*>(digest), 12));
}

std::string caldav_credential_key(std::string_view server_url_text, std::string_view username) {
  // The texts are hashed as given, so another spelling of the same server address gives another
  // key.
  return short_digest(std::string(server_url_text) + "|" + std::string(username));
}

std::string write_stored_tokens(const StoredCalendarTokens& t) {
  Json j = Json::object();
  j["access_token"] = t.access_token;
  j["refresh_token"] = opt_json(t.refresh_token);
  j["expires_in"] = opt_json(t.expires_in);
  j["token_type"] = opt_json(t.token_type);
  j["scope"] = opt_json(t.scope);
  j["expires_at"] = opt_json(t.expires_at);
  return json_text(j);
}

// Only the access token is required, and it may be empty here; refresh_calendar_tokens refuses a
// blank one. An optional member of the wrong type rejects the whole text.
std::optional<StoredCalendarTokens> read_stored_tokens(std::string_view text) {
  auto o = read_object(text);
  if (!o) return std::nullopt;
  StoredCalendarTokens t;
  if (!req_string(*o, "access_token", t.access_token)) return std::nullopt;
  if (!opt_string(*o, "refresh_token", t.refresh_token) || !opt_int(*o, "expires_in", t.expires_in) ||
      !opt_string(*o, "token_type", t.token_type) || !opt_string(*o, "scope", t.scope) ||
      !opt_int(*o, "expires_at", t.expires_at)) {
    return std::nullopt;
  }
  return t;
}

std::string write_caldav_credentials(const CaldavCredentials& c) {
  Json j = Json::object();
  j["serverUrl"] = c.server_url;
  j["username"] = c.username;
  j["password"] = c.password;
  return json_text(j);
}

std::optional<CaldavCredentials> read_caldav_credentials(std::string_view text) {
  auto o = read_object(text);
  if (!o) return std::nullopt;
  CaldavCredentials c;
  if (!req_string(*o, "serverUrl", c.server_url) || !req_string(*o, "username", c.username) ||
      !req_string(*o, "password", c.password)) {
    return std::nullopt;
  }
  return c;
}

std::string write_ics_feed_secret(std::string_view url) {
  Json j = Json::object();
  j["url"] = std::string(url);
  return json_text(j);
}

std::optional<std::string> read_ics_feed_secret(std::string_view text) {
  auto o = read_object(text);
  std::string url;
  if (!o || !req_string(*o, "url", url)) return std::nullopt;
  return url;
}

std::optional<StoredCalendarTokens> load_calendar_tokens(std::string_view service, std::string_view provider,
                                                         std::string_view owner, std::string_view account_id) {
  auto secret = read_keychain_secret_or_none(service, calendar_entry_name(provider, owner, account_id));
  // A failed keychain read and an absent entry both end as none, so the caller reports missing
  // tokens in either case.
  if (!secret || !secret->has_value()) return std::nullopt;
  return read_stored_tokens(**secret);
}

Status store_calendar_tokens(std::string_view service, std::string_view provider, std::string_view owner,
                             std::string_view account_id, const OAuthTokenResponse& answer) {
  StoredCalendarTokens t;
  t.access_token = answer.access_token;
  t.refresh_token = answer.refresh_token;
  t.expires_in = answer.expires_in;
  t.token_type = answer.token_type;
  t.scope = answer.scope;
  // The lifetime becomes a point in time so that it can be compared after a restart. An answer
  // without one counts as one hour: stored at 1000, it expires at 4600.
  t.expires_at = unix_now_secs() + answer.expires_in.value_or(3600);
  std::string text = write_stored_tokens(t);
  auto written = write_keychain_secret(service, calendar_entry_name(provider, owner, account_id), text);
  // Overwrites this serialized copy, on failure too, which is why the result is examined only
  // afterwards.
  std::fill(text.begin(), text.end(), '\0');
  if (!written) return fail("calendar_keychain_save_failed:" + written.error());
  return {};
}

// Gives an access token to use now. Tokens without a known expiry skip the early returns and go to
// a refresh, but fall back to the stored token when that refresh cannot be made or fails for a
// reason other than a refused grant.
Result<std::string> refresh_calendar_tokens(std::string_view provider, std::string_view account_id, AppState& state,
                                            const CalendarEndpoints& endpoints) {
  const bool outlook = provider == "microsoft";
  std::string_view kind = outlook ? "microsoft" : "google";
  std::string owner = calendar_owner_id(state);
  const std::string& service = state.config.keychain_service;

  // A valid stored token needs no lock; a refresh does.
  auto tokens = load_calendar_tokens(service, kind, owner, account_id);
  if (!tokens) return fail(token_error(provider, "missing_tokens"));
  if (trim_unicode_whitespace(tokens->access_token).empty()) {
    return fail(token_error(provider, "missing_access_token"));
  }
  // The margin of 120 seconds leaves time for the requests that follow. A token expiring at 1000
  // is returned up to 879 and refreshed from 880 on.
  if (tokens->expires_at && unix_now_secs() + 120 < *tokens->expires_at) return tokens->access_token;

  // Refreshes of one entry run one at a time, and each reads the entry again once it holds the
  // lock: a provider that rotates refresh tokens would refuse the one a parallel refresh used up.
  auto entry_mutex = refresh_lock(service, calendar_entry_name(kind, owner, account_id));
  // Declared after entry_mutex, so the lock is released before the pointer to the mutex goes away.
  std::lock_guard serial(*entry_mutex);
  tokens = load_calendar_tokens(service, kind, owner, account_id);
  if (!tokens) return fail(token_error(provider, "missing_tokens"));
  if (trim_unicode_whitespace(tokens->access_token).empty()) {
    return fail(token_error(provider, "missing_access_token"));
  }
  std::int64_t now = unix_now_secs();
  // A call that waited for the lock usually ends here, with the token the other call has just
  // stored.
  if (tokens->expires_at && now + 120 < *tokens->expires_at) return tokens->access_token;
  const bool expiry_unknown = !tokens->expires_at.has_value();
  if (!tokens->refresh_token || tokens->refresh_token->empty()) {
    // With no known expiry the token may still work, so it is handed out; a known expiry has run
    // out or is about to, and the user must reconnect.
    if (expiry_unknown) return tokens->access_token;
    return fail(token_error(provider, "reauth"));
  }

  std::optional<std::string> client_id =
      outlook ? state.config.calendar_microsoft_client_id : state.config.calendar_google_client_id;
  // Without a client id no refresh can be requested, and the stored token is returned whatever its
  // expiry.
  if (!client_id) return tokens->access_token;
  // Only Google gets a client secret, and only Microsoft gets a scope list, where "offline_access"
  // is what asks for a refresh token.
  std::optional<std::string> secret = outlook ? std::nullopt : state.config.calendar_google_client_secret;
  std::optional<std::string> scope =
      outlook ? std::optional<std::string>("offline_access User.Read Calendars.Read") : std::nullopt;
  std::string endpoint = outlook ? endpoints.oauth.microsoft_token : endpoints.oauth.google_token;

  auto refreshed = refresh_oauth_token(endpoint, *client_id, *tokens->refresh_token, secret, scope);
  if (!refreshed) {
    // Tested before the fallback: a refused grant calls for a new sign-in even when the expiry is
    // unknown.
    if (std::holds_alternative<InvalidGrant>(refreshed.error())) return fail(token_error(provider, "reauth"));
    if (expiry_unknown) return tokens->access_token;
    return fail(std::get<std::string>(refreshed.error()));
  }
  OAuthTokenResponse answer = std::move(*refreshed);
  // An answer without a refresh token, or with an empty one, leaves the stored one in force.
  if (!answer.refresh_token || answer.refresh_token->empty()) answer.refresh_token = tokens->refresh_token;
  // Stored while the lock is still held, so the next waiting call reads the new refresh token. If
  // storing fails, the call fails as well, although the provider has already answered.
  TRY(store_calendar_tokens(service, kind, owner, account_id, answer));
  return answer.access_token;
}

}  // namespace tevra::calendar
