#pragma once
// Writes an undo image back: flags, memberships and thread state of each thread.
#include "mail/ops/op_records.h"

namespace tevra::ops {

// Runs on the caller's connection inside its transaction. Memberships of the
// listed messages are replaced by the recorded set; a membership whose message
// or mailbox is gone is skipped, and a message left in no mailbox is settled as
// `settle_orphan_messages` says. A caller settling an operation deletes its row
// first, so that the row no longer holds its messages.
[[nodiscard]] StoreResult<void> restore_snapshot(sqlite::Connection& conn, const Snapshot& threads);

}  // namespace tevra::ops
