#include "mail/sync/sync_events.h"

#include <set>

#include "mail/sync/counts.h"

namespace tevra {

bool emit_thread_events(const SyncContext& context, const std::optional<SyncFolder>& mailbox,
                        const std::vector<SyncFolder>& further, const SyncChanges& changes) {
  if (changes.vanished_uids.empty() && changes.touched_threads.empty() && !changes.uidvalidity_reset) return false;
  std::set<std::string> keys;
  auto add = [&](const SyncFolder& f) {
    keys.insert("mailbox:" + f.mailbox_id);
    keys.insert("unified:" + std::string(mailbox_role_text(f.role)));
  };
  if (mailbox) add(*mailbox);
  for (const auto& f : further) add(f);
  if (MailEventBus* bus = context.events.get()) {
    bus->send(ThreadsChangedEvent{{keys.begin(), keys.end()},
                                  {changes.touched_threads.begin(), changes.touched_threads.end()}});
    if (!changes.new_mail_threads.empty())
      bus->send(NewMailEvent{context.account_id,
                             {changes.new_mail_threads.begin(), changes.new_mail_threads.end()}});
  }
  return true;
}

StoreResult<void> emit_counts_only(const SyncContext& context) {
  auto counts = TRY(compute_counts(*context.store));
  if (context.events) context.events->send(CountsEvent{serialize_mail_counts(counts)});
  return {};
}

StoreResult<void> emit_threads_changed(const SyncContext& context, const std::optional<SyncFolder>& mailbox,
                                       const std::vector<SyncFolder>& further, const SyncChanges& changes) {
  if (!emit_thread_events(context, mailbox, further, changes)) return {};
  return emit_counts_only(context);
}

void emit_counts(MailStore& store, MailEventBus& bus) {
  bus.send(ThreadsChangedEvent{});
  if (auto counts = compute_counts(store)) bus.send(CountsEvent{serialize_mail_counts(*counts)});
}

}  // namespace tevra
