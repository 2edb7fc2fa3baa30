/*
 * Picks a fetched header's mailboxes and, after storing, resolves, submits and emits in that
 * order; a failed resolve returns before anything is submitted or emitted.
 */
#include "mail/sync/after_store.h"

#include "mail/sync/reconcile.h"
#include "mail/sync/sync_events.h"

namespace tevra {

MailboxChooser header_chooser(const std::optional<GmailLabelMap>& label_map, const std::string& mailbox_id) {
  // Captures copies, so the chooser stays valid after the caller's map and id are gone.
  return [map = label_map, id = mailbox_id](const HeaderRecord& r) {
    if (map) return gmail_label_mailboxes(*map, r.fetched.labels);
    return std::vector<std::string>{id};
  };
}

StoreResult<void> after_store(const SyncContext& context, const SyncFolder& folder,
                              const std::vector<SyncFolder>& label_folders, SyncChanges& changes) {
  if ((!changes.touched_threads.empty() || changes.uidvalidity_reset) && context.ops.resolve_pending_targets)
    TRY(context.ops.resolve_pending_targets(*context.store));
  submit_system_ops(context, changes);
  const bool sent = emit_thread_events(context, folder, label_folders, changes);
  // Counts also follow sent thread events; with neither, this step is skipped.
  if (sent || changes.withheld_changed) TRY(emit_counts_only(context));
  return {};
}

}  // namespace tevra
