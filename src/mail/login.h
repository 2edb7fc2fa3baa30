#pragma once
// A mail server's address and the login handed to it: shared by the account records, the
// credential loading and the IMAP session.
#include <cstdint>
#include <string>

namespace tevra {

struct Endpoint2 {
  std::string host;  // a DNS name or an IP address literal
  std::uint16_t port = 0;
  bool operator==(const Endpoint2&) const = default;
};

enum class LoginKind : std::uint8_t { Password = 0, OAuthToken = 1 };

struct LoginSecret {
  LoginKind kind = LoginKind::Password;
  std::string user;
  std::string secret;  // the password, or the OAuth 2 access token
};

}  // namespace tevra
