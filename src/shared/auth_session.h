#pragma once
// The cloud session the page hands to the core, and the signed-in user.
#include <cstdint>
#include <optional>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace tevra {

struct AuthUser {
  std::string id;
  std::optional<std::string> email;
};

struct AuthSession {
  std::string access_token;
  std::optional<std::string> refresh_token;
  AuthUser user;
  std::optional<std::int64_t> expires_at;
};

// Reads a JSON value as an AuthSession: camelCase keys, unknown keys ignored, absent and null
// optional keys both none, expiresAt a whole signed 64-bit number. The error is the reader's
// message ("missing field `accessToken`", …).
[[nodiscard]] Result<AuthSession> read_auth_session(const Json& value);

// Reads a JSON value as an AuthSession by the hand-over's reading rules; nullopt when it can't.
[[nodiscard]] std::optional<AuthSession> parse_cloud_session(const Json& value);

}  // namespace tevra
