#include "mail/auth/keychain.h"

#include "platform/secret_backend.h"

namespace tevra {

Result<std::optional<std::string>> read_keychain_secret(std::string_view service, std::string_view user) {
  auto r = secret_backend()->read(service, user);
  if (r) return *r;
  if (r.error().kind == SecretFailure::Refused) return fail(r.error().cause);
  if (r.error().kind == SecretFailure::NoAccess) return fail("no keychain access: " + r.error().cause);
  return fail("failed to read keychain secret");
}

Result<std::optional<std::string>> read_keychain_secret_or_none(std::string_view service, std::string_view user) {
  auto r = secret_backend()->read(service, user);
  if (r) return *r;
  if (r.error().kind == SecretFailure::Refused) return fail(r.error().cause);
  if (r.error().kind == SecretFailure::NoAccess) return std::optional<std::string>{};
  return fail("failed to read keychain secret");
}

Status write_keychain_secret(std::string_view service, std::string_view user, std::string_view secret) {
  auto r = secret_backend()->write(service, user, secret);
  if (r) return {};
  if (r.error().kind == SecretFailure::Refused) return fail(r.error().cause);
  return fail("failed to write keychain secret");
}

Status delete_keychain_secret(std::string_view service, std::string_view user) {
  auto r = secret_backend()->remove(service, user);
  if (!r && r.error().kind == SecretFailure::Refused) return fail(r.error().cause);
  return {};
}

}  // namespace tevra
