#include "mail/sync/sync_events.h"

#include <set>

#include "mail/sync/counts.h"

namespace tevra {

StoreResult<void> emit_threads_changed(const SyncContext& context, const std::optional<SyncFolder>& mailbox,
                                       const std::vector<SyncFolder>& further, const SyncChanges& changes) {
  if (changes.vanished_uids.empty() && changes.touched_threads.empty() && !changes.uidvalidity_reset) return {};
  std::set<std::string> keys;
  auto add = [&](const SyncFolder& f) {
    keys.insert("mailbox:" + f.mailbox_id);
    keys.insert("unified:" + std::string(mailbox_role_text(f.role)));
  };
  if (mailbox) add(*mailbox);
  for (const auto& f : further) add(f);
  MailEventBus* bus = context.events.get();
  if (bus) {
    bus->send(ThreadsChangedEvent{{keys.begin(), keys.end()},
                                  {changes.touched_threads.begin(), changes.touched_threads.end()}});
    if (!changes.new_mail_threads.empty())
      bus->send(NewMailEvent{context.account_id,
                             {changes.new_mail_threads.begin(), changes.new_mail_threads.end()}});
  }
  auto counts = TRY(compute_counts(*context.store));
  if (bus) bus->send(CountsEvent{serialize_mail_counts(counts)});
  return {};
}

void emit_counts(MailStore& store, MailEventBus& bus) {
  bus.send(ThreadsChangedEvent{});
  if (auto counts = compute_counts(store)) bus.send(CountsEvent{serialize_mail_counts(*counts)});
}

}  // namespace tevra
