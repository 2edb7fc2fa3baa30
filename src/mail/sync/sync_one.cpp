#include "mail/sync/sync_one.h"

#include "mail/sync/cursor_store.h"
#include "mail/sync/reconcile.h"
#include "util/time.h"

namespace tevra {

LabelScope label_scope(const std::vector<SyncFolder>& folders, const SyncFolder& mailbox, const ServerCaps& caps) {
  LabelScope scope;
  auto map = gmail_label_map(folders);
  if (!map || map->all_mail_id != mailbox.mailbox_id || !caps.gmail_ext) return scope;
  scope.map = std::move(map);
  for (const auto& f : folders)
    if (!f.direct) scope.label_folders.push_back(f);
  return scope;
}

boost::asio::awaitable<SyncResult<SyncChanges>> sync_one_mailbox(const SyncContext& context, ImapSession& session,
                                                                const std::vector<SyncFolder>& folders,
                                                                const SyncFolder& mailbox) {
  SyncContext pass = context;
  if (context.classify_source) pass.classify = context.classify_source();
  const LabelScope scope = label_scope(folders, mailbox, session.caps);
  auto changes = co_await sync_mailbox(session, pass, mailbox, scope.map, scope.label_folders);
  if (!changes) co_return std::unexpected(changes.error());
  if (auto r = save_last_synced(*context.store, context.account_id, now_ms(), session.caps.idle); !r)
    co_return std::unexpected(SyncError(r.error()));
  co_return std::move(*changes);
}

}  // namespace tevra
