#pragma once
// The user's reader preferences, kept in the mail database's kv table.
#include <cstdint>
#include <string>

#include "mail/store/mail_store.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

struct ReaderPrefs {
  bool senderLogos = false;
  std::int64_t undoSendSeconds = 10;
};

[[nodiscard]] std::int64_t clamp_undo_send_seconds(std::int64_t seconds);
// Object (missing keys take defaults, unknown keys ignored, duplicates refused)
// or a two-element array in field order.
[[nodiscard]] Result<ReaderPrefs> read_reader_prefs(const Json& value);
// The stored form: {"senderLogos":…,"undoSendSeconds":…} with the delay clamped.
[[nodiscard]] std::string reader_prefs_stored_text(const ReaderPrefs& prefs);
// Never fails: unreadable or absent values give the defaults (a stored value
// that does not parse is reported on standard error).
[[nodiscard]] ReaderPrefs load_reader_prefs(MailStore& store);
[[nodiscard]] StoreResult<void> save_reader_prefs(MailStore& store, const ReaderPrefs& prefs);

}  // namespace tevra
