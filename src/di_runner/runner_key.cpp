/*
 * Keeps one secret per D.I. id in the OS credential store. Each public function first insists that
 * the id is a UUID, then turns it into the store's user name through key_user, so storing, asking
 * and forgetting meet at the same entry. Only storing looks at the key's text, which must pass the
 * UTF-8 check, the trim and is_runner_key in that order. has_runner_key reports only whether an
 * entry exists; the secret itself is not returned.
 */
#include "di_runner/runner_key.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>

#include "mail/auth/keychain.h"
#include "util/ids.h"
#include "util/text.h"

namespace tevra {

namespace {

// Changing this prefix would leave the entries already stored out of reach, since the lookup goes
// by the exact user name.
std::string key_user(std::string_view di_id) { return "runner-key:" + std::string(di_id); }

// 1 to 200 bytes of valid UTF-8 without white space or control characters.
bool is_runner_key(std::string_view key) {
  // The limit counts bytes, not characters: 100 two-byte characters fit, 101 do not. It also keeps
  // the size well within int32_t for the cast below.
  if (key.empty() || key.size() > 200) return false;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(key.size());
  while (i < n) {
    UChar32 c = 0;
    // U8_NEXT moves i past the sequence it reads, so the loop ends without a step of its own, and
    // it sets c negative for ill-formed bytes.
    U8_NEXT(reinterpret_cast<const uint8_t*>(key.data()), i, n, c);
    // The sign test has to come first, because a negative c cast to char32_t would become a huge
    // code point.
    if (c < 0 || is_control(static_cast<char32_t>(c)) || u_isUWhiteSpace(c)) return false;
  }
  return true;
}

}  // namespace

Status set_runner_key(std::string_view di_id, std::string_view key) {
  if (!is_uuid(di_id)) return fail(kDiIdNotUuid);
  // Checked before the trim, which works on Unicode white space and so needs well-formed text.
  if (!is_valid_utf8(key)) return fail(kNotARunnerKey);
  const std::string_view trimmed = trim_unicode_whitespace(key);
  // Only the ends were trimmed: "  abc " is stored as "abc", while "ab c" still fails here, and so
  // does input that was nothing but white space, now empty.
  if (!is_runner_key(trimmed)) return fail(kNotARunnerKey);
  return write_keychain_secret(kDiRunnerKeyService, key_user(di_id), trimmed);
}

Result<bool> has_runner_key(std::string_view di_id) {
  if (!is_uuid(di_id)) return fail(kDiIdNotUuid);
  // A store that can't be reached holds no key for the page either.
  auto secret = TRY(read_keychain_secret_or_none(kDiRunnerKeyService, key_user(di_id)));
  // An absent entry is a successful false; a failure that the read does report has already left
  // through TRY.
  return secret.has_value();
}

Status forget_runner_key(std::string_view di_id) {
  if (!is_uuid(di_id)) return fail(kDiIdNotUuid);
  return delete_keychain_secret(kDiRunnerKeyService, key_user(di_id));
}

}  // namespace tevra
