#pragma once
// Writes an undo image back: flags, memberships and thread state of each thread.
#include "mail/ops/op_records.h"

namespace tevra::ops {

// Runs on the caller's connection inside its transaction. Memberships of the
// listed messages are replaced by the recorded set; a membership whose message
// or mailbox is gone is skipped.
[[nodiscard]] StoreResult<void> restore_snapshot(sqlite::Connection& conn, const Snapshot& threads);

}  // namespace tevra::ops
