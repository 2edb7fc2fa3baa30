#pragma once
// The operation side of the sync's hooks: rule actions become system operations.
#include <cstdint>

#include "mail/ops/apply_op.h"
#include "mail/sync/sync_types.h"

namespace tevra::ops {

// Submits one system operation (due at once, left out of the pending count).
// An unknown kind name is refused rather than guessed.
[[nodiscard]] StoreResult<void> submit_system_op(MailStore& store, const SystemOpRequest& request,
                                                 std::int64_t now_ms,
                                                 const SnoozeReplyTracker& track_snooze_reply = {});

// Fills the submit hook of `hooks`; the other hooks are left as they are.
void install_submit_hook(SyncOpsHooks& hooks, SnoozeReplyTracker track_snooze_reply = {});

}  // namespace tevra::ops
