#include "shared/auth_session.h"

#include "util/json_read.h"

namespace tevra {

namespace {

Result<AuthUser> read_auth_user(const Json& value) {
  auto r = TRY(FieldReader::open(value, "AuthUser", 2));
  AuthUser user;
  user.id = TRY(r.text("id"));
  user.email = TRY(r.opt_text("email"));
  return user;
}

}  // namespace

Result<AuthSession> read_auth_session(const Json& value) {
  auto r = TRY(FieldReader::open(value, "AuthSession", 4));
  AuthSession session;
  session.access_token = TRY(r.text("accessToken"));
  session.refresh_token = TRY(r.opt_text("refreshToken"));
  session.user = TRY(r.record<AuthUser>("user", read_auth_user));
  session.expires_at = TRY(r.opt_i64("expiresAt"));
  return session;
}

std::optional<AuthSession> parse_cloud_session(const Json& value) {
  auto session = read_auth_session(value);
  if (!session) return std::nullopt;
  return std::move(*session);
}

}  // namespace tevra
