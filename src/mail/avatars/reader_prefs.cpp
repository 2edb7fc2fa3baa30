/*
 * Converts the reader preferences between JSON and a struct and keeps them as one kv entry. The
 * undo delay is clamped both when the stored text is built and after it is loaded, but not by
 * read_reader_prefs, whose result can hold a delay outside 5 to 30.
 */
#include "mail/avatars/reader_prefs.h"

#include <algorithm>
#include <cstdio>

#include "mail/store/kv.h"
#include "util/json_read.h"

namespace tevra {

std::int64_t clamp_undo_send_seconds(std::int64_t seconds) { return std::clamp<std::int64_t>(seconds, 5, 30); }

Result<ReaderPrefs> read_reader_prefs(const Json& value) {
  auto reader = TRY(FieldReader::open(value, "ReaderPrefs", 2));
  ReaderPrefs prefs;
  if (auto logos = TRY(reader.opt_boolean("senderLogos"))) prefs.senderLogos = *logos;
  if (auto secs = TRY(reader.opt_i64("undoSendSeconds"))) prefs.undoSendSeconds = *secs;
  return prefs;
}

std::string reader_prefs_stored_text(const ReaderPrefs& prefs) {
  Json j = Json::object();
  j["senderLogos"] = prefs.senderLogos;
  j["undoSendSeconds"] = clamp_undo_send_seconds(prefs.undoSendSeconds);
  return json_text(j);
}

ReaderPrefs load_reader_prefs(MailStore& store) {
  auto stored = kv_get(store, kv_keys::kReaderPrefs);
  if (!stored || !*stored) return {};
  auto json = parse_json(**stored);
  // A JSON syntax error is folded into the same Result as a field error, so one branch below
  // reports both.
  Result<ReaderPrefs> parsed = json ? read_reader_prefs(*json) : Result<ReaderPrefs>(std::unexpected(json.error()));
  if (!parsed) {
    std::fprintf(stderr, "mail reader prefs unreadable, using defaults: %s\n", parsed.error().c_str());
    return {};
  }
  // A stored 0 becomes 5 here and a stored 90 becomes 30.
  parsed->undoSendSeconds = clamp_undo_send_seconds(parsed->undoSendSeconds);
  return *parsed;
}

StoreResult<void> save_reader_prefs(MailStore& store, const ReaderPrefs& prefs) {
  return kv_put(store, kv_keys::kReaderPrefs, reader_prefs_stored_text(prefs));
}

}  // namespace tevra
