/*
 * Turns account records into JSON and back. The page's view is only written, MailAccount goes both
 * ways, and loose objects are read leniently. parse_mail_account fails at the first field that
 * doesn't fit, while read_endpoint_json falls back to a preset or a default port. The key names
 * written by serialize_mail_account and endpoint_json must stay those the parser asks for.
 */
#include "mail/accounts/account_records.h"

#include <cmath>

#include "util/json_read.h"
#include "util/text.h"

namespace tevra {

namespace {

Json endpoint_json(const Endpoint2& e) { return Json{{"host", e.host}, {"port", e.port}}; }

Result<Endpoint2> read_endpoint(const Json& v) {
  auto r = TRY(FieldReader::open(v, "Endpoint2", 2));
  Endpoint2 e;
  e.host = TRY(r.text("host"));
  e.port = TRY(r.u16("port"));
  return e;
}

}  // namespace

Json account_view_json(const AccountView& v) {
  Json progress = nullptr;
  // JSON can't express NaN or infinity, so such a progress stays null, like a missing one.
  if (v.backfill_progress && std::isfinite(*v.backfill_progress)) progress = *v.backfill_progress;
  // Optional members are written as null instead of being left out, so the page gets the same keys
  // for every account.
  return Json{{"id", v.id},
              {"address", v.address},
              {"displayName", v.display_name},
              {"provider", v.provider},
              {"hue", v.hue},
              {"syncState", v.sync_state},
              {"backfillProgress", progress},
              {"lastError", v.last_error ? Json(*v.last_error) : Json(nullptr)},
              {"historyDepth", std::string(history_depth_text(v.history_depth_days))},
              {"lastSyncedMs", v.last_synced_ms ? Json(*v.last_synced_ms) : Json(nullptr)},
              {"push", v.push},
              {"historyHeld", v.history_held},
              {"withheldCount", v.withheld_count},
              {"withheldBreaking", v.withheld_breaking},
              {"backfillWaitsOn", v.backfill_waits_on ? Json(*v.backfill_waits_on) : Json(nullptr)}};
}

std::string serialize_mail_account(const MailAccount& a) {
  return json_text(Json{{"id", a.id},
                        {"provider", std::string(provider_text(a.provider))},
                        {"email", a.email},
                        {"imap", endpoint_json(a.imap)},
                        {"smtp", endpoint_json(a.smtp)}});
}

Result<MailAccount> parse_mail_account(std::string_view text) {
  auto v = TRY(parse_json(text));
  auto r = TRY(FieldReader::open(v, "MailAccount", 5));
  MailAccount a;
  a.id = TRY(r.text("id"));
  // Each text listed here must be one parse_provider knows: its answer is dereferenced below
  // without a check, relying on read_enum having refused everything else.
  static constexpr std::string_view kProviders[] = {"gmail", "google_workspace", "icloud", "outlook", "imap"};
  auto provider = TRY(read_enum(*TRY(r.required("provider")), kProviders));
  a.provider = *parse_provider(provider);
  a.email = TRY(r.text("email"));
  a.imap = TRY(r.record<Endpoint2>("imap", read_endpoint));
  a.smtp = TRY(r.record<Endpoint2>("smtp", read_endpoint));
  return a;
}

std::optional<std::string> json_nonblank_str(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  // Trimming only decides whether the text is blank; the caller gets it with its outer spaces,
  // which is why read_endpoint_json trims the host again.
  if (trim_unicode_whitespace(s).empty()) return std::nullopt;
  return s;
}

std::optional<Endpoint2> read_endpoint_json(const Json& object, std::string_view host_key, std::string_view port_key,
                                            std::uint16_t default_port, const std::optional<Endpoint2>& preset) {
  auto host = json_nonblank_str(object, host_key);
  // Without a host the port in the object is ignored too, and the preset is returned whole.
  if (!host) return preset;
  Endpoint2 e;
  e.host = std::string(trim_unicode_whitespace(*host));
  // The fallback is set first and replaced only by a usable port. With a preset port of 993, a
  // stored 143 gives 143, while 70000 or the string "143" leaves 993.
  e.port = preset ? preset->port : default_port;
  auto it = object.find(std::string(port_key));
  if (it != object.end() && it->is_number_integer()) {
    // The value is compared in the type it is held in, so nothing wraps before the range test: -1
    // fails the lower bound and 65536 the upper one. Only then is narrowing to 16 bits lossless.
    bool in_range = it->is_number_unsigned() ? it->get<std::uint64_t>() <= 65535
                                             : (it->get<std::int64_t>() >= 0 && it->get<std::int64_t>() <= 65535);
    if (in_range) e.port = static_cast<std::uint16_t>(it->get<std::int64_t>());
  }
  return e;
}

}  // namespace tevra
