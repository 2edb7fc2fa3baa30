#pragma once
// Settings that differ between builds and deployments, read from the environment.
#include <optional>
#include <string>
#include <string_view>

namespace tevra {

struct RuntimeConfig {
  std::string keychain_service;
  std::optional<std::string> calendar_google_client_id;
  std::optional<std::string> calendar_google_client_secret;
  std::optional<std::string> mail_google_client_id;
  std::optional<std::string> mail_google_client_secret;
  std::optional<std::string> calendar_microsoft_client_id;
  std::string cloud_url;
};

// Reads every variable afresh; cannot fail.
[[nodiscard]] RuntimeConfig load_runtime_config();

// The variable's value, trimmed; none when unset or blank.
[[nodiscard]] std::optional<std::string> env_var(std::string_view name);

}  // namespace tevra
