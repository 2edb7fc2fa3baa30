#include "mail/actor/running_account.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "mail/host/mail_host.h"

namespace tevra {

void KeyedPriorityQueue::push(std::int64_t id, std::uint8_t priority) {
  if (auto it = entries_.find(id); it != entries_.end()) {
    if (priority >= it->second.first) return;
    order_.erase(Entry{it->second.first, it->second.second, id});
  }
  ++counter_;
  order_.insert(Entry{priority, counter_, id});
  entries_[id] = {priority, counter_};
}

void KeyedPriorityQueue::drop_priority(std::uint8_t priority) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.first == priority) {
      order_.erase(Entry{priority, it->second.second, it->first});
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<KeyedPriorityQueue::Entry> KeyedPriorityQueue::pop() {
  if (order_.empty()) return std::nullopt;
  Entry first = *order_.begin();
  order_.erase(order_.begin());
  entries_.erase(first.id);
  return first;
}

Result<std::shared_ptr<RunningAccount>> running_account(AccountRegistry& registry, std::string_view account_id) {
  auto map = registry.running.lock_ignoring_poison();
  auto it = map->find(std::string(account_id));
  if (it == map->end() || !it->second) return fail("account_not_running");
  return it->second;
}

std::shared_ptr<RunningAccount> own_running_account(AccountRegistry& registry, const AccountContext& context) {
  auto map = registry.running.lock_ignoring_poison();
  auto it = map->find(context.account_id);
  if (it == map->end() || !it->second || it->second->context.get() != &context) return nullptr;
  return it->second;
}

bool with_running_account(AccountRegistry& registry, std::string_view account_id,
                          const std::function<void(RunningAccount&)>& act) {
  auto map = registry.running.lock_ignoring_poison();
  auto it = map->find(std::string(account_id));
  if (it == map->end() || !it->second) return false;
  act(*it->second);
  return true;
}

namespace {

void note_due(Guarded<std::set<std::int64_t>>& moments, std::int64_t due_ms) {
  auto due = moments.lock_ignoring_poison();
  // A bound against a page that queues without end: the earliest moments are the ones that matter.
  if (due->size() >= 256) due->erase(std::prev(due->end()));
  due->insert(due_ms);
}

bool take_due(Guarded<std::set<std::int64_t>>& moments, std::int64_t now_ms) {
  auto due = moments.lock_ignoring_poison();
  const auto end = due->upper_bound(now_ms);
  if (end == due->begin()) return false;
  due->erase(due->begin(), end);
  return true;
}

bool backfill_queued(const std::deque<std::optional<std::string>>& queue) {
  return std::find(queue.begin(), queue.end(), std::nullopt) != queue.end();
}

// Moves what `from` was asked for to `to`, which no command can reach yet.
void take_over_requests(RunningAccount& from, RunningAccount& to) {
  std::deque<std::optional<std::string>> waiting;
  {
    auto queue = from.ondemand_queue.lock_ignoring_poison();
    waiting = std::exchange(*queue, {});
    // A backfill under way is no longer queued: it goes first, as it was asked first.
    if (from.backfill_wanted.exchange(false) && !backfill_queued(waiting)) waiting.push_front(std::nullopt);
  }
  // The folders the server refuses keep their faults and delays: a restart does not try them at once.
  if (from.context && to.context && from.context->folder_faults) to.context->folder_faults = from.context->folder_faults;
  // A send or an action coming due wakes the new task as it would have woken this one.
  for (std::int64_t due : *from.work_due_ms.lock_ignoring_poison()) note_due(to.work_due_ms, due);
  for (std::int64_t due : *from.delivery_due_ms.lock_ignoring_poison()) note_due(to.delivery_due_ms, due);
  // A backfill taken up again goes on with the figure it had.
  if (from.context && to.context && from.context->backfill) to.context->backfill = from.context->backfill;
  // An action or a body that ended a session goes on waiting its delay, and its turn comes after the
  // new task's other work.
  if (from.context && to.context && from.context->message_breaks)
    to.context->message_breaks = from.context->message_breaks;
  auto queue = to.ondemand_queue.lock_ignoring_poison();
  for (auto& request : waiting)
    if (std::find(queue->begin(), queue->end(), request) == queue->end()) queue->push_back(std::move(request));
  if (backfill_queued(*queue)) to.backfill_wanted = true;
}

}  // namespace

bool register_running_account(AccountRegistry& registry, const std::string& account_id,
                              std::shared_ptr<RunningAccount> entry) {
  auto map = registry.running.lock_ignoring_poison();
  auto& slot = (*map)[account_id];
  const bool first = !slot;
  if (slot && entry && slot != entry) take_over_requests(*slot, *entry);
  slot = std::move(entry);
  return first;
}

bool queue_ondemand_sync(RunningAccount& account, std::optional<std::string> mailbox_id) {
  auto queue = account.ondemand_queue.lock_ignoring_poison();
  // Under the queue's lock, so the flag and the queue never disagree for backfill_done.
  if (!mailbox_id) account.backfill_wanted = true;
  if (std::find(queue->begin(), queue->end(), mailbox_id) != queue->end()) return false;
  queue->push_back(std::move(mailbox_id));
  return true;
}

std::optional<std::optional<std::string>> take_ondemand_request(RunningAccount& account) {
  auto queue = account.ondemand_queue.lock_ignoring_poison();
  if (queue->empty()) return std::nullopt;
  auto front = std::move(queue->front());
  queue->pop_front();
  // A backfill starts uncancelled. Cleared here, under the lock a cancel takes, so a Stop either
  // drops the waiting request or reaches the backfill it let start; never neither.
  if (!front && account.context && account.context->cancelled) account.context->cancelled->store(false);
  return front;
}

bool ondemand_pending(RunningAccount& account) { return !account.ondemand_queue.lock_ignoring_poison()->empty(); }

void backfill_done(RunningAccount& account) {
  auto queue = account.ondemand_queue.lock_ignoring_poison();
  if (!backfill_queued(*queue)) account.backfill_wanted = false;
}

bool backfill_waiting(RunningAccount& account) { return backfill_queued(*account.ondemand_queue.lock_ignoring_poison()); }

void requeue_wanted_backfill(RunningAccount& account) {
  auto queue = account.ondemand_queue.lock_ignoring_poison();
  if (account.backfill_wanted && !backfill_queued(*queue)) queue->push_back(std::nullopt);
}

void note_work_due(RunningAccount& account, std::int64_t due_ms) {
  note_due(account.work_due_ms, due_ms);
  note_due(account.delivery_due_ms, due_ms);
}

void note_session_work_due(RunningAccount& account, std::int64_t due_ms) { note_due(account.work_due_ms, due_ms); }

bool take_work_due(RunningAccount& account, std::int64_t now_ms) { return take_due(account.work_due_ms, now_ms); }

bool take_delivery_due(RunningAccount& account, std::int64_t now_ms) {
  return take_due(account.delivery_due_ms, now_ms);
}

bool prefetch_pending(RunningAccount& account) {
  return account.prefetch_more.load() && !account.prefetch_queue.lock_ignoring_poison()->empty();
}

void queue_prefetch(RunningAccount& account, const std::vector<std::int64_t>& message_ids, std::uint8_t priority) {
  std::vector<std::int64_t> wanted;
  {
    auto failed = account.prefetch_failed.lock_ignoring_poison();
    for (auto id : message_ids)
      if (!failed->contains(id)) wanted.push_back(id);
  }
  auto queue = account.prefetch_queue.lock_ignoring_poison();
  for (auto id : wanted) queue->push(id, priority);
}

void replace_visible_prefetch(RunningAccount& account, const std::vector<std::int64_t>& message_ids) {
  std::vector<std::int64_t> wanted;
  {
    auto failed = account.prefetch_failed.lock_ignoring_poison();
    for (auto id : message_ids)
      if (!failed->contains(id)) wanted.push_back(id);
  }
  // One lock for the drop and the pushes, so the fetcher never sees the queue half replaced.
  auto queue = account.prefetch_queue.lock_ignoring_poison();
  queue->drop_priority(kPrefetchVisible);
  for (auto id : wanted) queue->push(id, kPrefetchVisible);
}

bool cancel_backfill(RunningAccount& account) {
  // Under the queue's lock: a waiting request goes with the flag, so neither a later run nor a
  // new task of the account takes up what the user stopped.
  auto queue = account.ondemand_queue.lock_ignoring_poison();
  const bool waiting = std::erase(*queue, std::nullopt) > 0;
  account.backfill_wanted = false;
  if (account.context && account.context->cancelled) account.context->cancelled->store(true);
  return waiting;
}

}  // namespace tevra
