#pragma once
// Drafts' copies asked of the server with no answer seen. An APPEND whose answer never comes (a
// time-out, a lost connection, a kill) may still leave its copy in Drafts, now or later, and only
// the draft's Message-ID can find it. So the ask is recorded before the APPEND goes, and while any
// is open the copies under that Message-ID that no record names are looked for: a draft adopts one
// only when every ask since the record began carried the version saved now, every other goes, and
// when no draft carries the Message-ID any more (discarded, sent, moved) every copy found goes.
//
// One record per account and Message-ID, under "mail_draft_asked:" + account id + ":" + the
// Message-ID without its angle brackets.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail/drafts/copy_retry.h"
#include "mail/store/mail_store.h"

namespace tevra {

// Past this long after the last ask, a copy that has not turned up is taken for one that never
// reached the server: the record goes after one more look.
inline constexpr std::int64_t kAskedCopyWindowMs = 86'400'000;

struct AskedCopies {
  std::string account_id;
  std::string message_id;    // bare, as it is searched for
  std::string mailbox_path;  // where the asks went
  std::string draft_id;      // the draft that asked last
  std::set<std::int64_t> versions;  // every version asked since the record began
  std::int64_t open = 0;            // asks whose answer no try saw: each leaves one copy at most
  std::int64_t asked_at_ms = 0;     // the last ask
  std::int64_t looks = 0;           // looks since then that left asks open
  std::int64_t look_due_ms = 0;     // the next look, once the draft is copied or gone

  // A copy found may be adopted as the draft's only when it can be of no other version.
  [[nodiscard]] bool only_of(std::int64_t version) const {
    return versions.size() == 1 && *versions.begin() == version;
  }
};

// A Message-ID as it is searched for, and as a record is keyed by: without the angle brackets and
// spaces around it.
[[nodiscard]] std::string bare_message_id(std::string_view id);

[[nodiscard]] std::string asked_copies_key(std::string_view account_id, std::string_view message_id);
[[nodiscard]] std::string serialize_asked_copies(const AskedCopies& record);
// None when the text is not a well-formed record.
[[nodiscard]] std::optional<AskedCopies> parse_asked_copies(std::string_view text);

// The record of that Message-ID (bare), if there is one and it reads.
[[nodiscard]] StoreResult<std::optional<AskedCopies>> load_asked_copies(MailStore& store, std::string_view account_id,
                                                                       std::string_view message_id);
// The account's records, and the keys of those that do not read (nothing can act on them).
struct AskedScan {
  std::vector<AskedCopies> records;
  std::vector<std::string> unreadable;
};
[[nodiscard]] StoreResult<AskedScan> scan_asked_copies(MailStore& store, std::string_view account_id);

// Before the APPEND goes: one more ask open, of `version`, committed before this returns.
[[nodiscard]] StoreResult<void> note_copy_asked(MailStore& store, std::string_view account_id,
                                                std::string_view message_id, std::string_view mailbox_path,
                                                std::string_view draft_id, std::int64_t version, std::int64_t now_ms,
                                                const CopyRetryDelays& delays);

// On the writer, inside the caller's transaction: `answered` asks of the record had their answer
// (a copy whose UID is known now, a refusal, an APPEND that never left). The record goes with its
// last open ask.
[[nodiscard]] StoreResult<void> settle_asks_on(sqlite::Connection& conn, std::string_view account_id,
                                               std::string_view message_id, std::int64_t answered);
[[nodiscard]] StoreResult<void> settle_asks(MailStore& store, std::string_view account_id,
                                            std::string_view message_id, std::int64_t answered);

// A look at Drafts was made (or could not be: `found` 0) and found `found` copies no record named,
// each the copy of one open ask. The next look waits longer each time; the record goes once no ask
// is open, or after the look that comes past the window.
[[nodiscard]] StoreResult<void> note_copies_looked(MailStore& store, std::string_view account_id,
                                                   std::string_view message_id, std::int64_t found,
                                                   std::int64_t now_ms, const CopyRetryDelays& delays);

// On the writer, inside the caller's transaction: the draft carrying the Message-ID is gone, so its
// asked copies are looked for (and deleted) by the next pass instead of at the record's pace.
[[nodiscard]] StoreResult<void> hasten_asked_copies_on(sqlite::Connection& conn, std::string_view account_id,
                                                       std::string_view message_id);

}  // namespace tevra
