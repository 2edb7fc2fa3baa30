#pragma once
// The OAuth and credential-store settings the running mail host hands to account work.
#include <optional>
#include <string>

namespace tevra {

struct MailAuthConfig {
  std::string keychain_service;
  std::optional<std::string> google_client_id;
  std::optional<std::string> google_client_secret;
  std::optional<std::string> microsoft_client_id;
};

}  // namespace tevra
