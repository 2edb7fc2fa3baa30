#pragma once
// Announcing what a sync changed on the mail event bus.
#include <optional>
#include <vector>

#include "mail/sync/imap_folders.h"
#include "mail/sync/sync_types.h"

namespace tevra {

// threads_changed (views of the mailbox and the further mailboxes, touched
// threads), new_mail when threads got new mail, then counts. Sends nothing when
// nothing vanished, nothing was touched and no reset happened. A counts failure
// is answered after the other events went out. Must be called without the
// store's reader lock held.
[[nodiscard]] StoreResult<void> emit_threads_changed(const SyncContext& context, const std::optional<SyncFolder>& mailbox,
                                                     const std::vector<SyncFolder>& further, const SyncChanges& changes);

// emit_threads_changed without the counts: for a caller that sends them itself,
// less often than after every batch. True when it sent anything.
bool emit_thread_events(const SyncContext& context, const std::optional<SyncFolder>& mailbox,
                        const std::vector<SyncFolder>& further, const SyncChanges& changes);

// counts alone; the same answer as the counts of emit_threads_changed.
[[nodiscard]] StoreResult<void> emit_counts_only(const SyncContext& context);

// threads_changed naming nothing, then counts (a counts failure is dropped).
void emit_counts(MailStore& store, MailEventBus& bus);

}  // namespace tevra
