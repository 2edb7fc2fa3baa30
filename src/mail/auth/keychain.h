#pragma once
// Secrets in the OS credential store, addressed by service and user name.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tevra {

[[nodiscard]] Result<std::optional<std::string>> read_keychain_secret(std::string_view service, std::string_view user);
[[nodiscard]] Result<std::optional<std::string>> read_keychain_secret_or_none(std::string_view service,
                                                                              std::string_view user);
[[nodiscard]] Status write_keychain_secret(std::string_view service, std::string_view user, std::string_view secret);
// A missing entry or a failed deletion is success; only a refused address is an error.
[[nodiscard]] Status delete_keychain_secret(std::string_view service, std::string_view user);

// For forgetting a user's data: a missing entry is success, every other failure is reported
// ("no keychain access: …", "failed to delete keychain secret" or the refused address's text).
[[nodiscard]] Status delete_keychain_secret_reporting(std::string_view service, std::string_view user);
// Deletes every entry of `service` whose user name begins with `prefix`; the number deleted.
[[nodiscard]] Result<int> delete_keychain_secrets_by_prefix(std::string_view service, std::string_view prefix);

}  // namespace tevra
