#include "mail/accounts/mail_account.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>

#include "util/json_read.h"
#include "util/text.h"

namespace tevra {

namespace {

constexpr std::array<std::string_view, 5> kProviderTexts = {"gmail", "google_workspace", "icloud", "outlook",
                                                            "imap"};
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  return is_valid_utf8(text) ? trim_unicode_whitespace(text) : text;
}

Result<Endpoint2> read_endpoint(const Json& value) {
  auto reader = TRY(FieldReader::open(value, "Endpoint2", 2));
  Endpoint2 endpoint;
  endpoint.host = TRY(reader.text("host"));
  endpoint.port = TRY(reader.u16("port"));
  return endpoint;
}

}  // namespace

std::string normalize_address(std::string_view address) {
  auto trimmed = trim(address);
  if (!is_valid_utf8(trimmed)) return ascii_lower(trimmed);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::optional<std::string> json_nonblank_str(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (trim(text).empty()) return std::nullopt;
  return text;
}

std::optional<Endpoint2> read_endpoint_json(const Json& object, std::string_view host_key, std::string_view port_key,
                                            std::uint16_t default_port, const std::optional<Endpoint2>& preset) {
  auto host = json_nonblank_str(object, host_key);
  if (!host) return preset;
  Endpoint2 endpoint{std::string(trim(*host)), preset ? preset->port : default_port};
  auto port = object.find(port_key);
  if (port != object.end() && port->is_number_integer()) {
    // Unsigned and signed integers both land here; anything outside 0..65535 falls back.
    if (port->is_number_unsigned()) {
      auto value = port->get<std::uint64_t>();
      if (value <= 65535) endpoint.port = static_cast<std::uint16_t>(value);
    } else {
      auto value = port->get<std::int64_t>();
      if (value >= 0 && value <= 65535) endpoint.port = static_cast<std::uint16_t>(value);
    }
  }
  return endpoint;
}

Json mail_account_json(const MailAccount& account) {
  Json out = Json::object();
  out["id"] = account.id;
  out["provider"] = provider_text(account.provider);
  out["email"] = account.email;
  out["imap"] = Json{{"host", account.imap.host}, {"port", account.imap.port}};
  out["smtp"] = Json{{"host", account.smtp.host}, {"port", account.smtp.port}};
  return out;
}

std::string serialize_mail_account(const MailAccount& account) { return json_text(mail_account_json(account)); }

Result<MailAccount> parse_mail_account(std::string_view text) {
  auto value = TRY(parse_json(text));
  auto reader = TRY(FieldReader::open(value, "MailAccount", 5));
  MailAccount account;
  account.id = TRY(reader.text("id"));
  const Json* provider = TRY(reader.required("provider"));
  auto name = TRY(read_enum(*provider, kProviderTexts));
  account.provider = *parse_provider(name);
  account.email = TRY(reader.text("email"));
  account.imap = TRY(reader.record<Endpoint2>("imap", read_endpoint));
  account.smtp = TRY(reader.record<Endpoint2>("smtp", read_endpoint));
  return account;
}

}  // namespace tevra
