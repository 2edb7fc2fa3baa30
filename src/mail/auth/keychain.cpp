/*
 * Wraps the platform's secret backend and turns its failure kinds into the error texts callers
 * see. The functions differ in how they treat a failure: a refused address is reported by all of
 * them with its cause, while missing access may be an error, an absent secret or ignored,
 * depending on the function called. Nothing is cached here; each call goes to the backend.
 */
#include "mail/auth/keychain.h"

#include "platform/secret_backend.h"

namespace tevra {

namespace {

// The store's limit, in UTF-16 code units (astral characters count two), checked here as well so
// that every backend refuses the same secrets.
constexpr std::size_t kMaxSecretUnits = 1280;

// Counts lead bytes and skips continuation bytes, so the input should be valid UTF-8. The two
// bytes of é count 1; a four-byte character, which needs a surrogate pair, counts 2.
std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) == 0x80) continue;
    units += (c >= 0xF0) ? 2 : 1;
  }
  return units;
}

}  // namespace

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
  // No access reads as no entry here, so a caller of this variant can't tell the two apart.
  if (r.error().kind == SecretFailure::NoAccess) return std::optional<std::string>{};
  return fail("failed to read keychain secret");
}

Status write_keychain_secret(std::string_view service, std::string_view user, std::string_view secret) {
  // Checked before the backend is asked, so an oversized secret leaves an existing entry as it
  // was.
  if (utf16_units(secret) > kMaxSecretUnits) return fail("failed to write keychain secret");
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

namespace {

std::string delete_failure(const SecretError& e) {
  if (e.kind == SecretFailure::Refused) return e.cause;
  if (e.kind == SecretFailure::NoAccess) return "no keychain access: " + e.cause;
  return "failed to delete keychain secret";
}

}  // namespace

Status delete_keychain_secret_reporting(std::string_view service, std::string_view user) {
  auto r = secret_backend()->remove(service, user);
  if (!r) return fail(delete_failure(r.error()));
  return {};
}

Result<int> delete_keychain_secrets_by_prefix(std::string_view service, std::string_view prefix) {
  auto r = secret_backend()->remove_by_prefix(service, prefix);
  if (!r) return fail(delete_failure(r.error()));
  return *r;
}

}  // namespace tevra
