#pragma once
// Placeholders: a message moved into a folder is listed there under a UID of 0 or below until the
// folder's sync stores the server's copy, which takes its place. Once the move's operation is done,
// a sync of the folder that searched it after that, stored every new message it listed and found
// none listed that the server keeps back (in that pass or an earlier one) has had the copy's one
// chance to arrive; a placeholder still there then stands for a message the server no longer has
// there (another client expunged it, or the folder lost it), and it goes.
#include <cstdint>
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

}  // namespace tevra
