#pragma once
// A mail account's secret in the credential store: a small JSON document tagged on "kind",
// under the entry "email_" + signed-in user id + "_" + account id of the host's service.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.h"

namespace tevra {

struct PasswordCredential {
  std::string password;
  bool operator==(const PasswordCredential&) const = default;
};

struct OAuthCredential {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::int64_t expires_at = 0;  // whole seconds since the Unix epoch
  bool operator==(const OAuthCredential&) const = default;
};

using Credential = std::variant<PasswordCredential, OAuthCredential>;

// Compact JSON, "kind" first; an absent refresh token is written as null.
[[nodiscard]] Result<std::string> serialize_credential(const Credential& credential);
// The reader's message on failure ("missing field `expires_at`", "unknown variant `imap`, …").
[[nodiscard]] Result<Credential> parse_credential(std::string_view text);

// "email_" + user id + "_" + account id.
[[nodiscard]] std::string mail_credential_user(std::string_view user_id, std::string_view account_id);

// None when there is no entry; "secret_decode_failed:" + message for a stored text that is not a
// credential; the store's text otherwise.
[[nodiscard]] Result<std::optional<Credential>> load_credential(std::string_view service, std::string_view user_id,
                                                                std::string_view account_id);

// The signed-in user's handle on the store: the service and the user id.
struct UserCredentialStore {
  std::string service;
  std::string user_id;
};
[[nodiscard]] UserCredentialStore user_credential_store(std::string_view user_id, std::string_view service);
[[nodiscard]] Status save_account_credential(const UserCredentialStore& store, std::string_view account_id,
                                             const Credential& credential);

// Deletes every mail credential of a signed-in user (all "email_" + user id + "_" entries), for
// forgetting that user's mail data when the account list can't be read.
[[nodiscard]] Result<int> delete_user_mail_credentials(std::string_view service, std::string_view user_id);

// Seconds-since-epoch arithmetic that saturates instead of overflowing.
[[nodiscard]] std::int64_t saturating_add(std::int64_t a, std::int64_t b);

}  // namespace tevra
