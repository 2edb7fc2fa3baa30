#include "mail/host/account_task_loop.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mail/host/account_task_folders.h"
#include "mail/host/backfill_figure.h"
#include "mail/host/folder_gate.h"
#include "mail/host/flag_recheck_phase.h"
#include "mail/host/folder_refresh.h"
#include "mail/host/message_turn.h"
#include "mail/host/ondemand.h"
#include "mail/host/status_phase.h"
#include "mail/host/withheld_phase.h"
#include "mail/sync/cursor_store.h"
#include "mail/sync/reconcile.h"
#include "mail/sync/sync_one.h"
#include "util/log.h"
#include "util/spawn.h"
#include "util/time.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

using LoopResult = std::expected<void, SessionEnd>;

SessionError connect_error(std::string text) { return SessionErrorConnect{std::move(text)}; }

StoreResult<bool> any_mailbox_synced(MailStore& store, const std::string& account_id) {
  auto conn = store.write();
  auto st = conn->cached("SELECT EXISTS(SELECT 1 FROM mailboxes WHERE account_id = ?1 AND uidnext IS NOT NULL)");
  if (!st) return std::unexpected(MailStoreError(st.error()));
  st->bind(1, account_id);
  auto row = st->step();
  if (!row) return std::unexpected(MailStoreError(row.error()));
  return *row && st->int64(0) != 0;
}

// The session's opening: the account's state, and the server's folder list stored. No folder is
// touched yet: the user's work comes first.
asio::awaitable<Result<ListedFolders>> open_pass(ImapSession& session, AccountActor& actor,
                                                 const AccountContext& context) {
  MailStore& store = *context.store;
  auto synced = any_mailbox_synced(store, context.account_id);
  if (!synced) co_return fail(synced.error().text());
  // The run's own state replaces whatever stopped the last one (a full disk shown until now).
  clear_store_fault(actor);
  announce_account_state(context, *synced ? SyncState::syncing : SyncState::first_sync);
  co_return co_await refresh_folders(session, context);
}

// The user's own work: the actions, and the outbox's IMAP side (drafts' copies, Sent copies of
// delivered messages). It comes before any folder's work in every session and between the folders
// of a long pass, so no folder's trouble can keep an action or a copy waiting; the outbox's delivery
// runs beside the sessions and waits for none of it, and an action that ended an earlier session
// waits for its own turn, in the message turn. Fails when a phase does, or leaves the connection lost.
asio::awaitable<std::optional<std::string>> user_work(ImapSession& session, const AccountWork& work,
                                                      const AccountTaskServices& services) {
  for (const WorkPhase* phase : {&services.hooks.run_operations, &services.hooks.send_outbox}) {
    if (!*phase) continue;
    auto r = co_await (*phase)(session, work);
    if (!r) co_return r.error();
    // A phase may give up on a command and close the connection under it: the run then ends
    // here, and the account goes on with a fresh session.
    if (!session_usable(session)) co_return fmt_sync_error(SyncErrorImap{"imap:connection lost"});
  }
  co_return std::nullopt;
}

// Actions queued, or messages delivered, since the user's work last ran, that are due now.
bool user_work_due(const AccountTaskInputs& inputs, const AccountContext& context) {
  if (!inputs.registry) return false;
  auto entry = own_running_account(*inputs.registry, context);
  return entry && take_work_due(*entry, now_ms());
}

// Every direct folder due synced, the user's work let in between folders when some came due. A
// folder the server refuses is left to its own retry and the pass goes on, so the account still
// reaches IDLE. A folder synced here counts as `polled` now: the status phase right after asks it
// nothing until its interval has passed.
asio::awaitable<Result<void>> first_pass(ImapSession& session, const ListedFolders& listed, const AccountWork& work,
                                         const AccountTaskServices& services,
                                         std::map<std::string, std::int64_t>& polled) {
  const AccountContext& context = *work.context;
  MailStore& store = *context.store;
  const SyncContext ctx = make_sync_context(context, services.hooks);
  const std::vector<SyncFolder>& folders = listed.folders;
  std::optional<GmailLabelMap> map;
  std::vector<SyncFolder> label_folders;
  if (listed.gmail_labels) {
    map = gmail_label_map(folders);
    for (const auto& f : folders)
      if (!f.direct) label_folders.push_back(f);
  }
  for (const SyncFolder& f : folders) {
    if (!f.direct || !folder_ready(context, f, now_ms())) continue;
    if (user_work_due(work.inputs, context))
      if (auto failed = co_await user_work(session, work, services)) co_return fail(*failed);
    const bool with_map = map && map->all_mail_id == f.mailbox_id;
    const std::optional<GmailLabelMap> pass_map = with_map ? map : std::nullopt;
    const std::vector<SyncFolder> pass_labels = with_map ? label_folders : std::vector<SyncFolder>{};
    auto r = co_await sync_mailbox(session, ctx, f, pass_map, pass_labels);
    if (auto failed = settle_folder(context, f, FolderWork::sync, r)) co_return fail(fmt_sync_error(*failed));
    if (r) polled[f.mailbox_id] = now_ms();
  }
  if (auto r = save_last_synced(store, context.account_id, now_ms(), session.caps.idle); !r)
    co_return fail(r.error().text());
  announce_account_state(context, SyncState::idle);
  co_return Result<void>{};
}

// Opens the watching session and starts its task on this strand.
asio::awaitable<std::expected<std::shared_ptr<IdleControl>, SessionError>> start_idle(
    std::shared_ptr<AccountActor> actor, const std::vector<SyncFolder>& folders, const AccountContext& context,
    const AccountTaskInputs& inputs, const AccountTaskServices& services) {
  auto login = co_await load_actor_credential(actor);
  if (!login) co_return std::unexpected(SessionError{SessionErrorAuth{std::move(login.error())}});
  LoginSecret secret = std::move(*login);
  auto session = co_await connect_tracked(actor, std::move(secret));
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto control = std::make_shared<IdleControl>();
  control->session.emplace(std::move(*session));
  const WatchGate gate = watch_gate(context, control->aborted);
  control->due = gate.due;
  control->settle = gate.settle;
  auto executor = co_await asio::this_coro::executor;
  SyncContext idle_context = make_sync_context(context, services.hooks);
  auto idle_task = guarded_task(
      run_idle_task(control, folders, std::move(idle_context), inputs.stop_flag, services.options.idle), "mail",
      "idle task");
  asio::co_spawn(executor, std::move(idle_task),
                 [control](std::exception_ptr) {
                   control->session.reset();
                   control->ended = true;
                 });
  co_return control;
}

// A watcher that has ended, or was never started.
std::shared_ptr<IdleControl> watcher_down() {
  auto down = std::make_shared<IdleControl>();
  down->ended = true;
  return down;
}

// Starts the watcher. A connection that fails or is refused (a server's limit on connections per
// user, say) does not end the run while the main session works: the watcher then counts as
// ended, so the status pass polls the watched folder and a new watcher is tried later with the
// usual back-off. Only a refused login ends the run, since the account then needs the user.
asio::awaitable<std::expected<std::shared_ptr<IdleControl>, SessionError>> start_watcher(
    std::shared_ptr<AccountActor> actor, const std::vector<SyncFolder>& folders, const AccountContext& context,
    const AccountTaskInputs& inputs, const AccountTaskServices& services) {
  const std::uint32_t failures = actor->connect_failures.load();
  const SyncState state = health(*actor);
  auto started = co_await start_idle(actor, folders, context, inputs, services);
  if (started || std::holds_alternative<SessionErrorAuth>(started.error())) co_return started;
  // The account is connected: a failed extra connection is not one of its connect failures.
  actor->connect_failures.store(failures);
  set_health(*actor, state);
  log_line("mail", "account " + context.account_id + ": no watching connection (" +
                       session_error_text(started.error()) + "); the watched folder is polled instead");
  co_return watcher_down();
}

// Whether a watcher may start: the folder it watches is not waiting out a fault's delay (its
// watcher would only log in to wait).
bool watch_ready(const std::vector<SyncFolder>& folders, const ImapSession& session, const AccountContext& context) {
  const auto watched = watched_folder(folders, session.caps.gmail_ext);
  return !watched || folder_ready(context, *watched, now_ms());
}

// The pause between iterations; ends early when a request is queued, a send or an action queued
// since comes due, the watcher ends (what its end left, such as a header fetch to narrow down, then
// goes on at once; a watcher that stays down wakes nothing), or the account stops.
asio::awaitable<void> wait_between(const AccountTaskInputs& inputs, const AccountTaskOptions& options,
                                   std::shared_ptr<IdleControl> watcher) {
  const bool foreground = inputs.foreground && inputs.foreground->load();
  const auto deadline = foreground ? options.foreground_wait : options.wait;
  const bool watching = !watcher->ended;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::chrono::milliseconds elapsed{0}; elapsed < deadline; elapsed += options.tick) {
    if (inputs.stop_flag && inputs.stop_flag->load()) co_return;
    if (watching && watcher->ended) co_return;
    if (inputs.registry) {
      auto entry = running_account(*inputs.registry, inputs.account_id);
      if (entry && (ondemand_pending(**entry) || prefetch_pending(**entry) || take_work_due(**entry, now_ms())))
        co_return;
    }
    timer.expires_after(options.tick);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Bodies of a run that could not be stored for lack of room.
struct RoomShortage {
  std::optional<std::string> cause;  // the first such failure's text
  std::vector<std::int64_t> message_ids;
};

asio::awaitable<std::vector<Result<void>>> fetch_noting_room(BodyFetch inner, std::shared_ptr<RoomShortage> shortage,
                                                             ImapSession& session, MailStoreHandle store,
                                                             std::vector<std::pair<std::int64_t, std::uint8_t>> messages,
                                                             std::optional<std::string>& selected) {
  auto results = co_await inner(session, std::move(store), messages, selected);
  for (std::size_t i = 0; i < results.size() && i < messages.size(); ++i) {
    if (results[i] || !is_disk_full_text(results[i].error())) continue;
    if (!shortage->cause) shortage->cause = results[i].error();
    shortage->message_ids.push_back(messages[i].first);
  }
  co_return results;
}

// The services of one run: its body prefetch notes what a full disk refused, so the run ends on it
// like on any store failure instead of counting it against the messages.
AccountTaskServices services_noting_room(const AccountTaskServices& services, std::shared_ptr<RoomShortage> shortage) {
  AccountTaskServices run = services;
  if (!services.hooks.fetch_body) return run;
  run.hooks.fetch_body = [inner = services.hooks.fetch_body, shortage](
                             ImapSession& session, MailStoreHandle store,
                             std::vector<std::pair<std::int64_t, std::uint8_t>> messages,
                             std::optional<std::string>& selected) {
    return fetch_noting_room(inner, shortage, session, std::move(store), std::move(messages), selected);
  };
  return run;
}

// The on-demand work of one iteration, with what a failure leaves for the next run: a wanted
// backfill queued again, and bodies a full disk refused free to be fetched once there is room.
asio::awaitable<std::optional<std::string>> ondemand_work(ImapSession& session, const std::vector<SyncFolder>& folders,
                                                          AccountWork work, const AccountTaskServices& services,
                                                          RoomShortage& shortage) {
  std::shared_ptr<RunningAccount> entry;
  if (work.inputs.registry) entry = own_running_account(*work.inputs.registry, *work.context);
  // Only a backfill that ran here can have finished: a run with nothing asked leaves a backfill
  // still wanted (one that passed over a refused folder) to be asked again once the folder works.
  const bool backfill_ran = entry && backfill_waiting(*entry);
  auto done = co_await run_ondemand_phase(session, folders, work, services);
  std::optional<std::string> failure;
  if (!done) failure = fmt_sync_error(done.error());
  else if (shortage.cause) failure = shortage.cause;
  if (!entry) co_return failure;
  if (!failure) {
    // A folder whose sync or backfill met a fault has not had its backfill: it stays wanted until
    // the folder works.
    if (backfill_ran && !history_faults(*work.context)) backfill_done(*entry);
    co_return failure;
  }
  requeue_wanted_backfill(*entry);
  auto failed = entry->prefetch_failed.lock_ignoring_poison();
  for (auto id : shortage.message_ids) failed->erase(id);
  co_return failure;
}

// Ends the watcher however the run ends, also when the run itself is cancelled.
struct WatcherGuard {
  std::shared_ptr<IdleControl> watcher;
  ~WatcherGuard() {
    if (watcher) abort_idle_task(*watcher);
  }
};

bool stopped(const AccountTaskInputs& inputs) { return inputs.stop_flag && inputs.stop_flag->load(); }

// A backfill that had to pass over a held folder is still wanted: once that folder may be tried
// (or no folder waits out a fault's delay), it is asked for again and takes up the folder's history
// (or meets its fault again, which then waits longer).
void want_backfill_once_folders_work(const AccountTaskInputs& inputs, const AccountContext& context) {
  const std::int64_t now = now_ms();
  if (!inputs.registry || !(faults_all_due(context, now) || backfill_held_folder_due(context, now))) return;
  auto entry = own_running_account(*inputs.registry, context);
  if (entry && entry->backfill_wanted.load()) (void)queue_ondemand_sync(*entry, std::nullopt);
}

}  // namespace

asio::awaitable<LoopResult> run_session_loop(AccountTaskInputs& inputs, std::shared_ptr<AccountActor> actor,
                                             std::shared_ptr<AccountContext> context,
                                             std::shared_ptr<AccountTaskServices> services) {
  auto leased = co_await lease_session(actor);
  if (!leased) co_return std::unexpected(SessionEnd{std::move(leased.error()), std::nullopt});
  LeasedSession lease = std::move(*leased);
  ImapSession& session = *lease.session;
  // Whatever ended the session, the folder whose command ended it (the door names it) is told with
  // it: that is the folder's trouble, not the account's.
  const auto ended = [&session](std::string text) {
    return std::unexpected(SessionEnd{connect_error(std::move(text)), session.broken_by_folder});
  };

  auto listed = co_await open_pass(session, *actor, *context);
  if (!listed) co_return ended(listed.error());  // the lease drops: session closed
  std::vector<SyncFolder> folders = listed->folders;

  WatcherGuard guard{watcher_down()};
  std::shared_ptr<IdleControl>& watcher = guard.watcher;
  const auto watched = watched_folder(folders, session.caps.gmail_ext);
  const std::optional<std::string> watched_id = watched ? std::optional(watched->mailbox_id) : std::nullopt;
  std::map<std::string, std::int64_t> polled;
  std::map<std::string, std::int64_t> withheld_tried = *context->withheld_tried->lock_ignoring_poison();
  IdleRestart idle_restart;

  auto shortage = std::make_shared<RoomShortage>();
  const AccountTaskServices run_services = services_noting_room(*services, shortage);
  std::optional<std::string> failure;
  bool first = true;
  while (!failure) {
    if (stopped(inputs)) break;
    // The watcher ended (its connection dropped): watch again on a fresh session, backing off
    // while new watchers keep ending (the status phase below still polls meanwhile), and not while
    // the watched folder waits out a fault's delay.
    if (!first && watcher->ended && watch_ready(folders, session, *context) &&
        idle_restart_due(idle_restart, IdleRestart::Clock::now())) {
      auto again = co_await start_watcher(actor, folders, *context, inputs, *services);
      if (!again) co_return std::unexpected(SessionEnd{std::move(again.error()), std::nullopt});
      watcher = std::move(*again);
      note_idle_started(idle_restart, IdleRestart::Clock::now());
    }
    want_backfill_once_folders_work(inputs, *context);
    // The user's work comes first in every pass, the session's first included: whatever a folder
    // does below, the actions and the outbox have run in this session before it can end it.
    AccountWork work{inputs, actor, context};
    if ((failure = co_await user_work(session, work, *services))) break;
    if (first) {
      first = false;
      if (auto r = co_await first_pass(session, *listed, work, *services, polled); !r) {
        failure = r.error();
        break;
      }
      if (watch_ready(folders, session, *context)) {
        auto idle = co_await start_watcher(actor, folders, *context, inputs, *services);
        if (!idle) co_return std::unexpected(SessionEnd{std::move(idle.error()), std::nullopt});
        watcher = std::move(*idle);
      }
      note_idle_started(idle_restart, IdleRestart::Clock::now());
    }
    FolderShown shown = FolderShown::same;
    if (auto r = co_await status_phase(session, folders, watched_id, watcher->ended, polled, *context, *services,
                                       shown);
        !r) {
      failure = r.error();
      break;
    }
    // Messages a server kept back are asked for again here, whichever folder holds them: one small
    // piece a pass, after the operations and the outbox, so they never wait for a long walk. Those
    // whose own fetch ended a session wait for the message turn.
    auto withheld = co_await withheld_pass(session, folders, withheld_tried, *context, *services, shown);
    *context->withheld_tried->lock_ignoring_poison() = withheld_tried;
    if (!withheld) {
      failure = withheld.error();
      break;
    }
    // Flags that could not be read are asked for again the same way, at their own pace.
    if (auto rechecked = co_await flag_recheck_pass(session, folders, *context, *services, shown); !rechecked) {
      failure = rechecked.error();
      break;
    }
    if (take_folder_news(*context) == FolderShown::changed) shown = FolderShown::changed;
    if (shown == FolderShown::changed) announce_folders_changed(*context);
    failure = co_await ondemand_work(session, folders, work, run_services, *shortage);
    if (failure) break;
    // Last, the messages whose own try ended an earlier session, each at its own pace: whatever one
    // meets again, everything else of the pass is done.
    FolderShown turn_shown = FolderShown::same;
    failure = co_await message_turn(session, folders, work, run_services, turn_shown);
    if (turn_shown == FolderShown::changed || take_folder_news(*context) == FolderShown::changed)
      announce_folders_changed(*context);
    if (failure) break;
    co_await wait_between(inputs, services->options, watcher);
  }
  abort_idle_task(*watcher);
  guard.watcher.reset();
  if (failure) co_return ended(*failure);
  release_session(*actor, std::move(lease));
  co_return LoopResult{};
}

}  // namespace tevra
