/*
 * Turns a mail account's secret into tagged JSON and back, and keeps it in the keychain under a
 * name built from user and account id. Saving serializes, writes and wipes the text; loading
 * reads, parses and wipes it, so both go through the same entry name and the same JSON form.
 * Deletion for a user works on name prefixes instead, without reading what the entries hold.
 */
#include "mail/auth/credential.h"

#include <array>
#include <limits>

#include "mail/auth/keychain.h"
#include "util/json.h"
#include "util/json_read.h"

namespace tevra {

namespace {

// A kind added here also needs its own branch in read_fields, which treats whatever is not
// "password" as oauth.
constexpr std::array<std::string_view, 2> kKinds = {"password", "oauth"};

Result<Credential> read_fields(const std::string& kind, const Json& fields, bool array_form) {
  if (kind == "password") {
    auto r = TRY(FieldReader::open(fields, "struct variant Credential::Password", 1));
    return Credential(PasswordCredential{TRY(r.text("password"))});
  }
  auto r = TRY(FieldReader::open(fields, "struct variant Credential::OAuth", 3));
  OAuthCredential c;
  c.access_token = TRY(r.text("access_token"));
  c.refresh_token = TRY(r.opt_text("refresh_token"));
  c.expires_at = TRY(r.i64("expires_at"));
  (void)array_form;
  return Credential(std::move(c));
}

}  // namespace

Result<std::string> serialize_credential(const Credential& credential) {
  Json out;
  if (const auto* p = std::get_if<PasswordCredential>(&credential)) {
    out = Json{{"kind", "password"}, {"password", p->password}};
  } else {
    const auto& o = std::get<OAuthCredential>(credential);
    out = Json{{"kind", "oauth"},
               {"access_token", o.access_token},
               {"refresh_token", o.refresh_token ? Json(*o.refresh_token) : Json(nullptr)},
               {"expires_at", o.expires_at}};
  }
  return json_text(out);
}

Result<Credential> parse_credential(std::string_view text) {
  auto value = TRY(parse_json(text));
  if (value.is_array()) {
    if (value.empty()) return fail("invalid length 0, expected tuple variant Credential");
    auto kind = TRY(read_enum(value[0], kKinds));
    // In the array form the kind comes first and the fields follow by position: ["password","x"]
    // gives kind password and the rest ["x"].
    Json rest = Json::array();
    for (size_t i = 1; i < value.size(); ++i) rest.push_back(value[i]);
    return read_fields(kind, rest, true);
  }
  if (!value.is_object()) return fail(invalid_type(value, "internally tagged enum Credential"));
  auto tag = TRY(FieldReader::open(value, "Credential", 1));
  const Json* kind_value = TRY(tag.required("kind"));
  auto kind = TRY(read_enum(*kind_value, kKinds));
  return read_fields(kind, value, false);
}

std::string mail_credential_user(std::string_view user_id, std::string_view account_id) {
  return "email_" + std::string(user_id) + "_" + std::string(account_id);
}

Result<std::optional<Credential>> load_credential(std::string_view service, std::string_view user_id,
                                                  std::string_view account_id) {
  auto secret = TRY(read_keychain_secret(service, mail_credential_user(user_id, account_id)));
  if (!secret) return std::optional<Credential>{};
  auto parsed = parse_credential(*secret);
  // Wiped before the result is checked, so the text is cleared from this buffer on the failure
  // path too.
  std::fill(secret->begin(), secret->end(), '\0');
  if (!parsed) return fail("secret_decode_failed:" + parsed.error());
  return std::optional<Credential>(std::move(*parsed));
}

UserCredentialStore user_credential_store(std::string_view user_id, std::string_view service) {
  return {std::string(service), std::string(user_id)};
}

Status save_account_credential(const UserCredentialStore& store, std::string_view account_id,
                               const Credential& credential) {
  auto json = TRY(serialize_credential(credential));
  auto written = write_keychain_secret(store.service, mail_credential_user(store.user_id, account_id), json);
  // The write's outcome is held until the JSON text has been cleared, whether the write worked or
  // not.
  std::fill(json.begin(), json.end(), '\0');
  return written;
}

Result<int> delete_user_mail_credentials(std::string_view service, std::string_view user_id) {
  // User ids may hold "_", so "email_u1_" alone would also match the entries of a user "u1_x";
  // account ids always begin with a provider label and ":", which user ids never contain.
  int removed = 0;
  for (std::string_view label : {"gmail", "icloud", "outlook", "imap"}) {
    // The first failure returns at once: entries already deleted stay deleted and their count is
    // not reported.
    removed += TRY(delete_keychain_secrets_by_prefix(
        service, "email_" + std::string(user_id) + "_" + std::string(label) + ":"));
  }
  return removed;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A sum overflows only when both operands have the same sign, so the sign of b tells the
  // direction: the maximum plus 1 stays at the maximum, the minimum plus -1 at the minimum.
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace tevra
