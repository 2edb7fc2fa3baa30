#pragma once
// Placeholders: a message moved into a folder is listed there under a UID of 0 or below until the
// folder's sync stores the server's copy, which takes its place. Once the move's operation is done,
// a sync of the folder that searched it after that, stored every new message it listed and found
// none listed that the server keeps back (in that pass or an earlier one) has had the copy's one
// chance to arrive; a placeholder still there then stands for a message the server no longer has
// there (another client expunged it, or the folder lost it), and it goes.
// Only a UID the server keeps back that can be a copy holds the placeholders up: one at or above
// the folder's UIDNEXT from before the first placeholder (of those in the folder since) was made.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail/store/mail_store.h"

namespace tevra {

// The messages the mailbox lists under a placeholder that no unsettled operation (waiting, running
// or failed) moves there: read before a pass searches the folder, they are what the pass may drop.
[[nodiscard]] StoreResult<std::vector<std::int64_t>> settled_placeholders(MailStore& store,
                                                                          std::string_view mailbox_id);

// Writer, one transaction: those of `message_ids` the mailbox still lists under a placeholder
// leave it, unless an unsettled operation moves them there by now; a message no mailbox then holds
// is settled (settle_orphan_messages) and the threads' views are rebuilt. Answers those threads.
[[nodiscard]] StoreResult<std::set<std::string>> drop_placeholders(MailStore& store, std::string_view mailbox_id,
                                                                   const std::vector<std::int64_t>& message_ids);

// The lowest UID the server's copy of a placeholder of the mailbox can have: a copy is made after its
// placeholder, so it is at or above the UIDNEXT of any SELECT before that. Called by each sync pass
// before it searches, with the UIDNEXT its cursor held (what the pass before it selected; none on a
// first pass): the first pass to find placeholders keeps that value while the mailbox has any, and
// one that finds none forgets it. 1 (any UID) when it can't be known. None without placeholders.
[[nodiscard]] StoreResult<std::optional<std::uint32_t>> note_copy_floor(MailStore& store, std::string_view mailbox_id,
                                                                        std::optional<std::uint32_t> uidnext_before);
// Reader of what note_copy_floor kept: 1 (any UID) when nothing was kept.
[[nodiscard]] StoreResult<std::uint32_t> copy_floor(MailStore& store, std::string_view mailbox_id);

}  // namespace tevra
