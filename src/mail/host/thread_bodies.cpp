#include "mail/host/thread_bodies.h"

#include <algorithm>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "mail/actor/running_account.h"
#include "mail/bodies/body_misses.h"
#include "mail/bodies/body_types.h"
#include "mail/bodies/body_store.h"
#include "mail/host/account_requests_host.h"
#include "mail/host/body_ends.h"
#include "util/guarded.h"
#include "util/log.h"
#include "util/spawn.h"
#include "util/time.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

// Threads whose fetch task exists; a second opening meanwhile starts nothing.
Guarded<std::set<std::string>>& threads_in_flight() {
  static Guarded<std::set<std::string>> set;
  return set;
}

void mark_read_now(MailStore& store, const std::string& thread_id) {
  auto conn = store.write();
  auto st = conn->cached(
      "UPDATE bodies SET last_access_ms = ?2 WHERE message_id IN\n"
      "(SELECT id FROM messages WHERE thread_id = ?1)");
  if (!st) return;
  st->bind(1, thread_id).bind(2, now_ms());
  (void)st->run();
}

// Built outside the coroutine: g++ 12 cannot hold an initializer list in a coroutine frame.
std::vector<std::pair<std::int64_t, std::uint8_t>> one_body(std::int64_t id) { return {{id, std::uint8_t{0}}}; }

// What one opening came to.
struct Opened {
  int stored = 0;              // bodies this opening stored
  bool none_missing = false;   // every body was stored already when it looked (the prefetch came first)
  bool news = false;           // why some body is missing changed: the page, which shows it, is told
  std::optional<std::string> error;  // the first failure, when there was one
};

// The fetch itself, on one session. A message the server did not send, or whose fetch failed on a
// sound connection, costs only itself: the others are fetched, and the session, which works, goes
// back to the pool. One whose fetch ended the session costs itself and that session only: it waits
// its own growing delay (the account's MessageBreaks), and the bodies not yet asked for are left to
// the account's prefetch rather than each taking a new session. Why each body is missing is noted in
// `misses` (when there is one) for the reader's answer.
asio::awaitable<Opened> fetch_missing(MailHostState& host, const BodyFetch& fetch, const std::string& account_id,
                                      const std::string& thread_id, std::shared_ptr<BodyMisses> misses) {
  Opened out;
  std::vector<std::int64_t> waiting;  // the bodies not yet settled by this opening
  const auto note = [&](std::int64_t id, std::string_view error) {
    if (misses && misses->note(id, body_miss_of(error))) out.news = true;
  };
  const auto failed = [&](std::string error) -> Opened {
    for (const std::int64_t id : waiting) note(id, error);
    out.error = std::move(error);
    return out;
  };
  if (!fetch) co_return failed("body fetch not available");
  auto store = running_mail_store(host);
  if (!store) co_return failed(store.error());
  auto ids = thread_messages_missing_body(**store, thread_id, account_id);
  if (!ids) co_return failed(ids.error().text());
  out.none_missing = ids->empty();
  // A message whose folder waits out a fault answers at once with the folder's words: saying so
  // needs no session, and none is taken from the account for it.
  if (auto gate = host_folder_gate(host, account_id)) {
    std::vector<std::int64_t> reachable;
    for (const std::int64_t id : *ids) {
      auto target = load_fetch_target(**store, id);
      const auto held = target && *target ? gate->held({{}, (*target)->mailbox_path}, FolderWork::body) : std::nullopt;
      if (!held) {
        reachable.push_back(id);
        continue;
      }
      note(id, fetch_error_text(FetchError::failed(*held)));
      if (!out.error) out.error = fetch_error_text(FetchError::failed(*held));
    }
    *ids = std::move(reachable);
    if (ids->empty()) co_return out;
  }
  waiting = *ids;
  auto account = host_running_account(host, account_id);
  if (!account) co_return failed("account_not_running");
  const std::shared_ptr<AccountContext> context = (*account)->context;
  // A message whose fetch ended a session waits out its delay: said at once, with no session taken.
  if (auto breaks = context ? context->message_breaks : nullptr) {
    std::erase_if(*ids, [&](std::int64_t id) {
      const auto words = breaks->waiting(MessageWork::body, std::to_string(id), now_ms());
      if (!words) return false;
      note(id, *words);
      if (!out.error) out.error = *words;
      return true;
    });
    waiting = *ids;
    if (ids->empty()) co_return out;
  }
  auto leased = co_await lease_session((*account)->actor);
  if (!leased) co_return failed("offline:" + session_error_text(leased.error()));
  LeasedSession lease = std::move(*leased);
  if (!lease.session) co_return failed("offline");
  // From here an error other than a message not sent drops the lease: the session is discarded, not pooled.
  // The mailbox the pooled session has open, kept across the fetches: threads opened one after
  // another from one folder ask for one EXAMINE while the session stays on it.
  std::optional<std::string> selected;
  if (!lease.session->selected.empty()) selected = lease.session->selected;
  for (const std::int64_t id : *ids) {
    auto asking = fetch(*lease.session, *store, one_body(id), selected);
    auto results = co_await std::move(asking);
    if (results.empty()) co_return failed("no answer from the body fetch");
    const Result<void>& got = results.front();
    waiting.erase(std::find(waiting.begin(), waiting.end(), id));
    if (got) {
      ++out.stored;
      if (misses) misses->forget(id);
      if (context) note_body_came(*context, id);
      continue;
    }
    if (got.error() == "message not found") continue;
    // A message not sent, or one whose fetch failed on a connection still in step, costs only
    // itself: the others are asked for on the same session.
    const bool in_step = !session_lost(*lease.session);
    if (is_not_sent_text(got.error()) || (is_failed_text(got.error()) && in_step)) {
      note(id, got.error());
      if (!out.error) out.error = got.error();
      if (!is_broke_text(got.error())) continue;
      // Its own fetch ended the session: it waits its own delay, and the others are the account's
      // prefetch's to ask for, not a new session each.
      if (context) note_body_ended(*context, id, got.error());
      for (const std::int64_t left : waiting) note(left, got.error());
      queue_prefetch(**account, waiting, kPrefetchVisible);
      co_return out;
    }
    waiting.push_back(id);
    co_return failed(got.error());
  }
  mark_read_now(**store, thread_id);
  release_session(*(*account)->actor, std::move(lease));
  co_return out;
}

}  // namespace

asio::awaitable<void> fetch_thread_bodies(std::weak_ptr<MailHostState> host, BodyFetch fetch, std::string account_id,
                                          std::string thread_id) {
  Opened outcome;
  outcome.error = "mail_not_started";
  std::shared_ptr<MailEventBus> events;
  if (auto state = host.lock()) {
    events = state->events;
    std::shared_ptr<BodyMisses> misses;
    if (auto engine = running_mail_engine(*state)) misses = (*engine)->body_misses;
    outcome = co_await fetch_missing(*state, fetch, account_id, thread_id, std::move(misses));
  }
  threads_in_flight().lock_ignoring_poison()->erase(thread_id);
  if (outcome.error) log_line("mail", "open " + thread_id + ": " + *outcome.error);
  // The page that opened the thread waits for its bodies: it hears of them whether this opening
  // stored them or found them stored meanwhile, and of a new reason one is missing. The same
  // reason again is no news: the page's re-read, which opens the thread again, ends there.
  if ((outcome.stored > 0 || outcome.none_missing || outcome.news) && events)
    events->send(ThreadsChangedEvent{{}, {thread_id}});
}

void spawn_thread_body_fetch(std::weak_ptr<MailHostState> host, BodyFetch fetch, asio::any_io_executor executor,
                             std::string account_id, std::string thread_id) {
  if (!threads_in_flight().lock_ignoring_poison()->insert(thread_id).second) return;
  auto task = fetch_thread_bodies(std::move(host), std::move(fetch), std::move(account_id), thread_id);
  // Should the task itself die, its thread must not stay marked as in flight.
  auto guarded = [](asio::awaitable<void> body, std::string id) -> asio::awaitable<void> {
    co_await guarded_task(std::move(body), "mail", "open " + id);
    threads_in_flight().lock_ignoring_poison()->erase(id);
  };
  // On a strand of its own: the leased session races each of its waits against a timer, and the two
  // ends of such a race must never run on two of the pool's threads at once.
  asio::co_spawn(asio::make_strand(executor), guarded(std::move(task), std::move(thread_id)), asio::detached);
}

}  // namespace tevra
