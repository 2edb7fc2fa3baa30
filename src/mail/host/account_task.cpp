#include "mail/host/account_task.h"

#include <condition_variable>
#include <mutex>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mail/auth/oauth_async.h"
#include "mail/host/account_task_loop.h"
#include "mail/host/backfill_kept.h"
#include "mail/host/delivery_side.h"
#include "mail/host/disk_full.h"
#include "mail/host/failure_streak.h"
#include "mail/host/folder_gate.h"
#include "mail/host/message_breaks_kept.h"
#include "mail/host/ondemand.h"
#include "shared/runtime.h"
#include "util/log.h"
#include "util/spawn.h"
#include "util/time.h"

namespace tevra {

namespace asio = boost::asio;

std::chrono::nanoseconds backoff_delay(std::uint32_t connect_failures, double u) {
  const std::uint32_t e = std::min<std::uint32_t>(connect_failures, 16) + 1;
  const double base = std::min(static_cast<double>(1u << e), 300.0);
  const double seconds = std::min(base * (0.75 + 0.5 * u), 300.0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

std::optional<std::int64_t> history_since_ms(std::optional<std::int64_t> days, std::int64_t now) {
  if (!days) return std::nullopt;
  const auto span = static_cast<std::uint64_t>(*days) * 86'400'000ull;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(now) - span);
}

std::optional<std::int64_t> history_depth_days(MailStore& store, std::string_view account_id) {
  auto conn = store.write();
  auto st = conn->cached("SELECT history_depth_days FROM accounts WHERE id = ?1");
  if (!st) return std::nullopt;
  st->bind(1, account_id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->opt_int64(0);
}

std::shared_ptr<AccountActor> build_account_actor(const AccountTaskInputs& inputs, const AccountTaskOptions& options) {
  auto actor = std::make_shared<AccountActor>();
  actor->account_id = inputs.account_id;
  actor->email = inputs.account.email;
  actor->credential_service = inputs.auth.keychain_service;
  actor->credential_user = inputs.user_id;
  actor->imap = inputs.account.imap;
  actor->oauth_client = build_mail_oauth_client(inputs.account.provider, inputs.auth);
  actor->session_options = options.session;
  MailStoreHandle store = inputs.store;
  std::shared_ptr<MailEventBus> events = inputs.events;
  actor->on_reauth_needed = [store, events](std::string_view id) {
    if (store) mark_account_reconnect(id, *store, events.get());
  };
  if (options.credential) {
    actor->load_credential = options.credential(actor);
  } else if (options.blocking) {
    asio::thread_pool* pool = options.blocking;
    std::weak_ptr<AccountActor> weak = actor;
    actor->load_credential = [pool, weak]() -> asio::awaitable<std::expected<LoginSecret, ReauthReason>> {
      auto a = weak.lock();
      if (!a) co_return std::unexpected(ReauthReason{ReauthTransient{"account_stopped"}});
      SessionCredentialSource source = credential_source(a);
      co_return co_await load_session_credential_async(*pool, std::move(source));
    };
  }
  return actor;
}

namespace {

bool stop_requested(const AccountTaskInputs& inputs) { return inputs.stop_flag && inputs.stop_flag->load(); }

// Sleeps in short ticks so the stop flag ends the pause promptly.
asio::awaitable<void> pause(std::chrono::nanoseconds total, const AccountTaskInputs& inputs) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + total;
  while (!stop_requested(inputs)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) co_return;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(200)));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::chrono::nanoseconds random_backoff(std::uint32_t failures) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return backoff_delay(failures, std::uniform_real_distribution<double>(0.0, 1.0)(rng));
}

bool needs_user(const SessionError& error) {
  const auto* auth = std::get_if<SessionErrorAuth>(&error);
  return auth && !std::holds_alternative<ReauthTransient>(auth->reason);
}

// The failure's text when the run stopped because the store had no room.
std::optional<std::string> disk_full_cause(const SessionError& error) {
  const auto* connect = std::get_if<SessionErrorConnect>(&error);
  if (connect && is_disk_full_text(connect->text)) return connect->text;
  return std::nullopt;
}

// The store has no room: the account says so (and holds the words, which the store may refuse),
// then waits for free space to grow, or for the recheck, before it tries again: a quick retry
// would only meet the same full disk, and each one would hide the words for a moment.
asio::awaitable<void> wait_for_room(const AccountTaskInputs& inputs, AccountActor& actor, const std::string& cause,
                                    const AccountTaskOptions& options) {
  const std::filesystem::path folder = inputs.store->folder;
  const std::string words = disk_full_message(folder, cause);
  log_line("mail", inputs.account_id + ": " + words);
  hold_store_fault(actor, words);
  (void)save_sync_state(*inputs.store, inputs.account_id, "error", std::nullopt, words);
  if (inputs.events) inputs.events->send(SyncStatusEvent{inputs.account_id, "error", std::nullopt});

  const auto free_now = [&] { return options.free_space ? options.free_space(folder) : free_bytes(folder); };
  const auto at_failure = free_now();
  const auto end = std::chrono::steady_clock::now() + options.disk_recheck;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop_requested(inputs) && std::chrono::steady_clock::now() < end) {
    if (room_returned(at_failure, free_now())) co_return;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(end - std::chrono::steady_clock::now(),
                                                                      options.tick));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The backfill the account's last run still owed, as kept: the plan goes on with its folders and
// figure, and the backfill is asked for. Asked through the registry when there is one, so a task
// that replaced this one meanwhile gets the request, as it would have taken it over.
void take_up_kept_backfill(const AccountTaskInputs& inputs, RunningAccount& entry, const AccountContext& context) {
  if (!inputs.store) return;
  auto kept = kept_backfill(*inputs.store, inputs.account_id);
  if (!kept) return;
  {
    auto plan = context.backfill->lock_ignoring_poison();
    resume_backfill(
        *plan, std::move(*kept), [&](const std::string& id) { return backfill_pending(*inputs.store, id); },
        [&](const std::string& id) { return folder_faulted(context, id); });
  }
  const auto ask = [](RunningAccount& account) { (void)queue_ondemand_sync(account, std::nullopt); };
  if (!inputs.registry || !with_running_account(*inputs.registry, inputs.account_id, ask)) ask(entry);
}

// The account's sessions, one after another, with the pauses between failed runs; returns when
// stopped, or at once after an authentication problem the user must fix.
asio::awaitable<void> supervise_sessions(AccountTaskInputs& inputs, std::shared_ptr<AccountTaskServices> services,
                                         std::shared_ptr<AccountActor> actor, std::shared_ptr<AccountContext> context) {
  FailureStreak streak;
  FolderEnds folder_ends;
  for (;;) {
    if (stop_requested(inputs)) {
      drop_pooled_sessions(*actor);
      set_health(*actor, SyncState::idle);
      co_return;
    }
    const auto run_start = std::chrono::steady_clock::now();
    auto ended = co_await run_session_loop(inputs, actor, context, services);
    const auto run_length = std::chrono::steady_clock::now() - run_start;
    // A session a folder's command ended is that folder's trouble: its gate counted it, and sets the
    // folder aside at the second. The account is not offline, its failures don't grow, and the next
    // session starts at once (a short pause that grows only while such ends follow each other
    // quickly), going past the folder once it is set aside.
    if (!ended && ended.error().folder && !stop_requested(inputs)) {
      log_line("mail", "account " + inputs.account_id + ": the session ended on folder " + *ended.error().folder + " (" +
                           session_error_text(ended.error().error) + "); a new one starts");
      streak = {};
      if (services->options.folder_session_ended) services->options.folder_session_ended();
      co_await pause(note_folder_end(folder_ends, run_length), inputs);
      continue;
    }
    folder_ends = {};
    std::expected<void, SessionError> outcome;
    if (!ended) outcome = std::unexpected(std::move(ended.error().error));
    std::optional<std::string> failure;
    // A run cut short by a stop is not an offline account.
    if (!outcome && !stop_requested(inputs)) {
      if (needs_user(outcome.error())) {
        // The account waits for the user now (its state says so), not for room.
        clear_store_fault(*actor);
        co_return;
      }
      if (auto cause = disk_full_cause(outcome.error()); cause && inputs.store) {
        // Not a streak of a misbehaving server: the wait is for room, not for the server.
        streak = {};
        co_await wait_for_room(inputs, *actor, *cause, services->options);
        continue;
      }
      // A run that failed before it began to sync (no connection) shows its own failure instead.
      clear_store_fault(*actor);
      const std::string message = session_error_text(outcome.error());
      if (inputs.store)
        (void)save_sync_state(*inputs.store, inputs.account_id, "offline", std::nullopt, message);
      if (inputs.events) inputs.events->send(SyncStatusEvent{inputs.account_id, "offline", std::nullopt});
      failure = message;
    }
    note_run_end(streak, failure, actor->connect_failures.load() == 0, run_length);
    const std::uint32_t failures = backoff_failures(actor->connect_failures.load(), streak);
    const auto delay = services->options.backoff ? services->options.backoff(failures) : random_backoff(failures);
    co_await pause(delay, inputs);
  }
}

// The sessions, then word to the delivery beside them that they are over, however they ended.
asio::awaitable<void> sessions_then_end(AccountTaskInputs& inputs, std::shared_ptr<AccountTaskServices> services,
                                        std::shared_ptr<AccountActor> actor, std::shared_ptr<AccountContext> context,
                                        std::shared_ptr<std::atomic<bool>> ended) {
  struct Mark {
    std::atomic<bool>& ended;
    ~Mark() { ended = true; }
  } mark{*ended};
  co_await supervise_sessions(inputs, std::move(services), std::move(actor), std::move(context));
}

}  // namespace

asio::awaitable<void> run_account_task(AccountTaskInputs inputs, std::shared_ptr<AccountTaskServices> services) {
  auto actor = build_account_actor(inputs, services->options);
  auto context = std::make_shared<AccountContext>();
  context->account_id = inputs.account_id;
  context->store = inputs.store;
  context->events = inputs.events;
  context->classify = inputs.classify;
  context->stop_flag = inputs.stop_flag;
  context->folder_retry = services->options.folder_retry;
  context->message_breaks = std::make_shared<MessageBreaks>(services->options.message_pace);
  if (inputs.store) {
    context->depth_days = history_depth_days(*inputs.store, inputs.account_id);
    context->since_ms = history_since_ms(context->depth_days, now_ms());
  }

  auto entry = std::make_shared<RunningAccount>();
  entry->actor = actor;
  entry->context = context;
  // A wider history window is a request for its older mail, as if the page had asked for it; queued
  // before the entry is reachable, so no task with the narrower window can take it.
  if (inputs.request == StartRequest::backfill) (void)queue_ondemand_sync(*entry, std::nullopt);
  // A restart (sync now, a new history depth, Retry, a reconnect) replaces the previous task's
  // entry; what that task was asked for and had not done goes on here.
  const bool first = !inputs.registry || register_running_account(*inputs.registry, inputs.account_id, entry);
  // A program's first task of the account takes up the delays its last run set, its folders' and its
  // messages'.
  if (context->folder_faults && context->folder_faults->lock_ignoring_poison()->faults.empty())
    (void)restore_kept_folder_faults(*context);
  if (first) (void)restore_kept_message_breaks(*context);
  // And the history its last run still owed, with no request from the page (the faults first: it
  // says at once which held folder it waits for).
  if (first) take_up_kept_backfill(inputs, *entry, *context);
  // Built once the fault book a restart handed on is in place: every session of the account opens its
  // folders through this gate.
  context->folder_gate = make_folder_gate(*context);
  actor->folder_gate = context->folder_gate;

  // The outbox's delivery runs beside the sessions for the task's life, and the task ends with both.
  // Named before the co_await: g++ 12 destroys temporaries inside a co_await expression twice.
  auto sessions_ended = std::make_shared<std::atomic<bool>>(false);
  auto sessions = guarded_task(sessions_then_end(inputs, services, actor, context, sessions_ended), "mail",
                               "account sessions");
  auto delivery = guarded_task(run_delivery_side(inputs, actor, context, services, sessions_ended), "mail",
                               "outbox delivery");
  using namespace asio::experimental::awaitable_operators;
  co_await (std::move(sessions) && std::move(delivery));
}

namespace {

// A task on a strand of a context that outlives it: the sessions it leaves in
// its account's pool keep their sockets registered there after it ends.
// cancel() posts the terminal cancellation to the task.
class AccountTaskRunner : public AccountTask, public std::enable_shared_from_this<AccountTaskRunner> {
 public:
  explicit AccountTaskRunner(asio::io_context& context) : executor_(asio::make_strand(context)) {}

  void start(AccountTaskInputs inputs, std::shared_ptr<AccountTaskServices> services) {
    auto self = shared_from_this();
    auto body = guarded_task(run_account_task(std::move(inputs), std::move(services)), "mail", "account task");
    asio::co_spawn(executor_, std::move(body),
                   asio::bind_cancellation_slot(signal_.slot(), [self](std::exception_ptr) { self->finish(); }));
  }
  void cancel() override {
    auto self = shared_from_this();
    asio::post(executor_, [self] { self->signal_.emit(asio::cancellation_type::terminal); });
  }
  bool wait_for(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    return done_cv_.wait_for(lock, limit, [&] { return done_; });
  }

 private:
  void finish() {
    std::lock_guard lock(mutex_);
    done_ = true;
    done_cv_.notify_all();
  }
  asio::any_io_executor executor_;
  asio::cancellation_signal signal_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
};

}  // namespace

AccountTaskFactory make_account_task_factory(asio::io_context& tasks, std::shared_ptr<AccountTaskServices> services) {
  return [&tasks, services](AccountTaskInputs inputs) -> std::shared_ptr<AccountTask> {
    auto task = std::make_shared<AccountTaskRunner>(tasks);
    task->start(std::move(inputs), services);
    return task;
  };
}

AccountTaskFactory make_account_task_factory(Runtime& runtime, std::shared_ptr<AccountTaskServices> services) {
  if (!services->options.blocking) services->options.blocking = &runtime.blocking();
  return [&runtime, services](AccountTaskInputs inputs) -> std::shared_ptr<AccountTask> {
    auto task = std::make_shared<AccountTaskRunner>(runtime.lane(inputs.account_id));
    task->start(std::move(inputs), services);
    return task;
  };
}

}  // namespace tevra
