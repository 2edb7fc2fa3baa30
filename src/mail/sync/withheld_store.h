#pragma once
// The messages a server keeps back from a mailbox: UIDs its header fetch asked for
// twice without an answer (a damaged message file, say). The sync's floor and
// cursors move past them, so every one of them is kept here, as runs of UIDs, to be
// asked for again until it comes or the server no longer lists it. A UIDVALIDITY
// reset clears them; a deleted mailbox or account takes them along.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "mail/store/mail_store.h"
#include "mail/sync/uid_ranges.h"

namespace tevra {

// A run of withheld UIDs with one mark. Runs of one mailbox never overlap; touching
// runs differ in their mark.
struct WithheldRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;  // inclusive
  bool new_mail = false;   // new mail when first withheld: stored as new once it comes
  bool operator==(const WithheldRange&) const = default;
};

// What one note changed.
struct WithheldNote {
  UidRanges added;             // withheld now and not before
  std::uint64_t answered = 0;  // withheld before and now stored
  std::uint64_t held = 0;      // withheld in the mailbox after the note
};

// One transaction: UIDs withheld before that the mailbox now holds leave the list,
// `withheld` UIDs it does not hold join it (as new mail when at or above `new_from`,
// 4294967295 meaning none is; one already listed keeps its mark).
[[nodiscard]] StoreResult<WithheldNote> note_withheld(MailStore& store, std::string_view mailbox_id,
                                                      const std::vector<std::uint32_t>& withheld,
                                                      std::uint32_t new_from);
// Ascending, from UID `from` on, cut so they hold at most `max_uids` UIDs: a caller can
// walk a mailbox's withheld UIDs a bounded piece at a time.
[[nodiscard]] StoreResult<std::vector<WithheldRange>> load_withheld(
    MailStore& store, std::string_view mailbox_id, std::uint32_t from = 1,
    std::uint64_t max_uids = std::numeric_limits<std::uint64_t>::max());
// Those of `uids` withheld, ascending, with their marks.
[[nodiscard]] StoreResult<std::vector<WithheldRange>> load_withheld_within(MailStore& store,
                                                                          std::string_view mailbox_id,
                                                                          const UidRanges& uids);
// The server no longer lists them; answers how many of them were withheld.
[[nodiscard]] StoreResult<std::uint64_t> forget_withheld(MailStore& store, std::string_view mailbox_id,
                                                         const UidRanges& uids);
// How many UIDs the mailbox keeps back.
[[nodiscard]] StoreResult<std::uint64_t> withheld_uid_count(MailStore& store, std::string_view mailbox_id);
// The account's mailboxes with withheld UIDs, by id.
[[nodiscard]] StoreResult<std::vector<std::string>> mailboxes_with_withheld(MailStore& store,
                                                                            std::string_view account_id);

// Where the retry's walk over a mailbox's withheld UIDs goes on: the first UID of its next piece,
// 1 when the next piece starts a new walk (also when the stored value can't be read). Kept in the
// store, so a walk outlasts the session and the task run that began it.
[[nodiscard]] StoreResult<std::uint32_t> load_withheld_resume(MailStore& store, std::string_view mailbox_id);
// Writer. `next` 1 (or 0) forgets the place: the next piece starts a new walk.
[[nodiscard]] StoreResult<void> save_withheld_resume(MailStore& store, std::string_view mailbox_id,
                                                     std::uint32_t next);

// The UIDs of the ranges, marks dropped.
[[nodiscard]] UidRanges withheld_uids_of(const std::vector<WithheldRange>& ranges);

}  // namespace tevra
