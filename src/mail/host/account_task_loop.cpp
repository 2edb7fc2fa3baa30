// GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mail/host/account_task_loop.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mail/host/account_task_folders.h"
#include "mail/host/backfill_figure.h"
#include "mail/host/folder_scope.h"
#include "mail/host/ondemand.h"
#include "mail/host/withheld_phase.h"
#include "mail/sync/cursor_store.h"
#include "mail/sync/reconcile.h"
#include "mail/sync/sync_one.h"
#include "util/log.h"
#include "util/spawn.h"
#include "util/time.h"

namespace tevra {

namespace asio = boost::asio;

std::vector<SyncFolder> status_due(const std::vector<SyncFolder>& folders, const std::optional<std::string>& watched_id,
                                   const std::map<std::string, std::int64_t>& polled, std::int64_t now,
                                   bool watcher_down) {
  std::vector<SyncFolder> out;
  for (const SyncFolder& f : folders) {
    const bool watched = watched_id && f.mailbox_id == *watched_id;
    if (!f.direct || (watched && !watcher_down)) continue;
    auto it = polled.find(f.mailbox_id);
    if (it == polled.end() || now - it->second >= (f.live || watched ? kLiveStatusIntervalMs : kStatusIntervalMs))
      out.push_back(f);
  }
  return out;
}

bool polled_by_sync(const SyncFolder& folder, const std::optional<std::string>& watched_id,
                    const std::string& selected_path) {
  return (watched_id && folder.mailbox_id == *watched_id) || (!selected_path.empty() && folder.path == selected_path);
}

bool status_unchanged(const MailboxCursor& cursor, const MailboxStatus& status, std::int64_t count) {
  const std::optional<std::int64_t> validity =
      status.uid_validity ? std::optional<std::int64_t>(*status.uid_validity) : std::nullopt;
  if (cursor.uidvalidity != validity) return false;
  if (!status.highest_modseq || !cursor.highestmodseq ||
      static_cast<std::int64_t>(*status.highest_modseq) != *cursor.highestmodseq)
    return false;
  if (status.uid_next && (!cursor.uidnext || *cursor.uidnext != static_cast<std::int64_t>(*status.uid_next)))
    return false;
  // A count the answer leaves out is no sign of change.
  return !status.messages || static_cast<std::int64_t>(*status.messages) == count;
}

namespace {

using LoopResult = std::expected<void, SessionError>;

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

StoreResult<std::int64_t> stored_count(MailStore& store, const std::string& mailbox_id) {
  auto conn = store.write();
  auto st = conn->cached("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = ?1 AND uid > 0");
  if (!st) return std::unexpected(MailStoreError(st.error()));
  st->bind(1, mailbox_id);
  auto row = st->step();
  if (!row) return std::unexpected(MailStoreError(row.error()));
  return *row ? st->int64(0) : 0;
}

struct ListedFolders {
  std::vector<SyncFolder> folders;
  bool gmail_labels = false;  // Gmail's labels are read from All Mail
};

// The server's folder list, stored; a folder that left it takes its fault along.
asio::awaitable<Result<ListedFolders>> refresh_folders(ImapSession& session, const AccountContext& context) {
  auto listed = co_await list_folders(session);
  if (!listed) co_return fail(fmt_sync_error(SyncErrorImap{listed.error()}));
  const auto roled = assign_folder_roles(*listed);
  const bool gmail = use_gmail_labels(roled, session.caps.gmail_ext);
  auto folders = store_folder_list(*context.store, context.account_id, roled, gmail);
  if (!folders) co_return fail(folders.error().text());
  (void)forget_unlisted_folders(context, *folders);
  co_return ListedFolders{std::move(*folders), gmail};
}

// The account-wide pass: state, folder refresh, every direct folder synced. A folder the server
// refuses is left to its own retry and the pass goes on, so the account still reaches IDLE.
asio::awaitable<Result<std::vector<SyncFolder>>> initial_sync(ImapSession& session, AccountActor& actor,
                                                              const AccountContext& context,
                                                              const AccountTaskServices& services) {
  const AccountTaskHooks& hooks = services.hooks;
  MailStore& store = *context.store;
  auto synced = any_mailbox_synced(store, context.account_id);
  if (!synced) co_return fail(synced.error().text());
  // The run's own state replaces whatever stopped the last one (a full disk shown until now).
  clear_store_fault(actor);
  announce_account_state(context, *synced ? SyncState::syncing : SyncState::first_sync);
  const SyncContext ctx = make_sync_context(context, hooks);

  auto listed = co_await refresh_folders(session, context);
  if (!listed) co_return fail(listed.error());
  std::vector<SyncFolder>& folders = listed->folders;
  const bool gmail = listed->gmail_labels;

  std::optional<GmailLabelMap> map;
  std::vector<SyncFolder> label_folders;
  if (gmail) {
    map = gmail_label_map(folders);
    for (const auto& f : folders)
      if (!f.direct) label_folders.push_back(f);
  }
  for (const SyncFolder& f : folders) {
    if (!f.direct || !folder_ready(context, f, now_ms())) continue;
    const bool with_map = map && map->all_mail_id == f.mailbox_id;
    const std::optional<GmailLabelMap> pass_map = with_map ? map : std::nullopt;
    const std::vector<SyncFolder> pass_labels = with_map ? label_folders : std::vector<SyncFolder>{};
    auto r = co_await sync_mailbox(session, ctx, f, pass_map, pass_labels);
    if (auto failed = settle_folder(context, f, r, services.options.folder_retry))
      co_return fail(fmt_sync_error(*failed));
  }
  if (auto r = save_last_synced(store, context.account_id, now_ms(), session.caps.idle); !r)
    co_return fail(r.error().text());
  announce_account_state(context, SyncState::idle);
  co_return std::move(folders);
}

bool still_listed(const std::vector<SyncFolder>& folders, const std::string& mailbox_id) {
  return std::any_of(folders.begin(), folders.end(), [&](const SyncFolder& f) { return f.mailbox_id == mailbox_id; });
}

// Polls the due folders (a refused one once its delay has passed) and syncs those that changed.
// A folder refused for another command than STATUS is synced whole, since only that shows the
// command works again; the watched folder too while it carries a fault, as its watcher may sit in
// IDLE for long. A folder refused again is looked for in a fresh folder list: one deleted on the
// server leaves `folders` and takes its fault along. `shown` notes a folder whose fault came or went.
asio::awaitable<Result<void>> status_pass(ImapSession& session, std::vector<SyncFolder>& folders,
                                          const std::optional<std::string>& watched_id, bool watcher_down,
                                          std::map<std::string, std::int64_t>& polled, const AccountContext& context,
                                          const AccountTaskServices& services, FolderShown& shown) {
  const FolderRetryDelays& delays = services.options.folder_retry;
  const std::int64_t now = now_ms();
  const bool watched_faulted =
      watched_id && context.folder_faults && folder_fault_command(*context.folder_faults, *watched_id);
  std::vector<SyncFolder> due = status_due(folders, watched_id, polled, now, watcher_down || watched_faulted);
  // A folder with a fault is due once its own delay has passed, whatever its poll interval: a
  // backfill or the withheld retry may have met the fault, and they leave the poll times alone.
  if (context.folder_faults)
    for (const SyncFolder& f : folders)
      if (f.direct && folder_fault_command(*context.folder_faults, f.mailbox_id) &&
          std::none_of(due.begin(), due.end(), [&](const SyncFolder& d) { return d.mailbox_id == f.mailbox_id; }))
        due.push_back(f);
  for (const SyncFolder& f : due) {
    if (!still_listed(folders, f.mailbox_id) || !folder_ready(context, f, now)) continue;
    polled[f.mailbox_id] = now;
    const bool faulted = context.folder_faults && folder_fault_command(*context.folder_faults, f.mailbox_id);
    bool refused_again = false;
    bool sync = true;
    // The watched folder stands in for its missing watcher with a sync pass, as the watcher does
    // on a server without IDLE; this session's prefetch often leaves it selected, too.
    if (!polled_by_sync(f, watched_id, session.selected) && !folder_refused_other_than_status(context, f.mailbox_id)) {
      auto status = co_await status_for_sync(session, f.path);
      if (!status) {
        const SyncResult<void> refused = std::unexpected(folder_command_error("STATUS", status.error()));
        if (auto failed = settle_folder(context, f, refused, delays, &shown)) co_return fail(fmt_sync_error(*failed));
        polled.erase(f.mailbox_id);  // due again once its delay has passed, not at the next poll
        refused_again = faulted;
        sync = false;
      } else {
        auto cursor = load_mailbox_cursor(*context.store, f.mailbox_id);
        if (!cursor) co_return fail(cursor.error().text());
        bool changed = true;
        if (*cursor) {
          auto count = stored_count(*context.store, f.mailbox_id);
          if (!count) co_return fail(count.error().text());
          changed = !status_unchanged(**cursor, *status, *count);
        }
        if (!changed) {
          // STATUS answers again: a STATUS refusal ends (any other was synced whole above).
          if (context.folder_faults && clear_folder_fault_of(*context.folder_faults, f.mailbox_id, "STATUS"))
            shown = FolderShown::changed;
          continue;
        }
      }
    }
    if (sync) {
      const SyncContext ctx = make_sync_context(context, services.hooks);
      auto r = co_await sync_one_mailbox(ctx, session, folders, f);
      if (auto failed = settle_folder(context, f, r, delays, &shown)) co_return fail(fmt_sync_error(*failed));
      if (!r) polled.erase(f.mailbox_id);
      refused_again = !r && faulted;
    }
    if (!refused_again) continue;
    auto fresh = co_await refresh_folders(session, context);
    if (!fresh) co_return fail(fresh.error());
    if (!still_listed(fresh->folders, f.mailbox_id)) {
      log_line("mail", "account " + context.account_id + ": folder " + f.path + " is gone from the server");
      shown = FolderShown::changed;
    }
    folders = std::move(fresh->folders);
  }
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
  control->synced = folder_worked_notice(context);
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
  auto down = std::make_shared<IdleControl>();
  down->ended = true;
  co_return down;
}

// The pause between iterations; ends early when a request is queued, a send or an action queued
// since comes due, or the account stops.
asio::awaitable<void> wait_between(const AccountTaskInputs& inputs, const AccountTaskOptions& options) {
  const bool foreground = inputs.foreground && inputs.foreground->load();
  const auto deadline = foreground ? options.foreground_wait : options.wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::chrono::milliseconds elapsed{0}; elapsed < deadline; elapsed += options.tick) {
    if (inputs.stop_flag && inputs.stop_flag->load()) co_return;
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
    // A folder the server refused has not had its backfill: it stays wanted until the folder works.
    if (backfill_ran && (!work.context->folder_faults || !any_folder_fault(*work.context->folder_faults)))
      backfill_done(*entry);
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

// A backfill that had to pass over a refused folder is still wanted: once no folder is refused any
// more, it is asked for again and takes up that folder's history.
void want_backfill_once_folders_work(const AccountTaskInputs& inputs, const AccountContext& context) {
  if (!inputs.registry || !context.folder_faults || any_folder_fault(*context.folder_faults)) return;
  auto entry = own_running_account(*inputs.registry, context);
  if (entry && entry->backfill_wanted.load()) (void)queue_ondemand_sync(*entry, std::nullopt);
}

}  // namespace

asio::awaitable<LoopResult> run_session_loop(AccountTaskInputs& inputs, std::shared_ptr<AccountActor> actor,
                                             std::shared_ptr<AccountContext> context,
                                             std::shared_ptr<AccountTaskServices> services) {
  auto leased = co_await lease_session(actor);
  if (!leased) co_return std::unexpected(std::move(leased.error()));
  LeasedSession lease = std::move(*leased);
  ImapSession& session = *lease.session;

  auto folders = co_await initial_sync(session, *actor, *context, *services);
  if (!folders) co_return std::unexpected(connect_error(folders.error()));  // the lease drops: session closed

  auto idle = co_await start_watcher(actor, *folders, *context, inputs, *services);
  if (!idle) co_return std::unexpected(std::move(idle.error()));
  WatcherGuard guard{std::move(*idle)};
  std::shared_ptr<IdleControl>& watcher = guard.watcher;

  const auto watched = watched_folder(*folders, session.caps.gmail_ext);
  const std::optional<std::string> watched_id = watched ? std::optional(watched->mailbox_id) : std::nullopt;
  std::map<std::string, std::int64_t> polled;
  std::map<std::string, std::int64_t> withheld_tried = *context->withheld_tried->lock_ignoring_poison();
  IdleRestart idle_restart;
  note_idle_started(idle_restart, IdleRestart::Clock::now());

  auto shortage = std::make_shared<RoomShortage>();
  const AccountTaskServices run_services = services_noting_room(*services, shortage);
  std::optional<std::string> failure;
  while (!failure) {
    if (stopped(inputs)) break;
    // The watcher ended (its connection dropped): watch again on a fresh session, backing off
    // while new watchers keep ending (the status pass below still polls meanwhile).
    if (watcher->ended && idle_restart_due(idle_restart, IdleRestart::Clock::now())) {
      auto again = co_await start_watcher(actor, *folders, *context, inputs, *services);
      if (!again) co_return std::unexpected(std::move(again.error()));
      watcher = std::move(*again);
      note_idle_started(idle_restart, IdleRestart::Clock::now());
    }
    want_backfill_once_folders_work(inputs, *context);
    FolderShown shown = FolderShown::same;
    if (auto r = co_await status_pass(session, *folders, watched_id, watcher->ended, polled, *context, *services,
                                      shown);
        !r) {
      failure = r.error();
      break;
    }
    AccountWork work{inputs, actor, context};
    for (const WorkPhase* phase : {&services->hooks.run_operations, &services->hooks.send_outbox}) {
      if (!*phase) continue;
      auto r = co_await (*phase)(session, work);
      if (!r) {
        failure = r.error();
        break;
      }
      // A phase may give up on a command and close the connection under it: the run then ends
      // here, and the account goes on with a fresh session.
      if (!session.client || !session.client->usable()) {
        failure = fmt_sync_error(SyncErrorImap{"imap:connection lost"});
        break;
      }
    }
    if (failure) break;
    // Messages a server kept back are asked for again here, whichever folder holds them: one small
    // piece a pass, after the operations and the outbox, so they never wait for a long walk.
    auto withheld = co_await withheld_pass(session, *folders, withheld_tried, *context, *services, shown);
    *context->withheld_tried->lock_ignoring_poison() = withheld_tried;
    if (!withheld) {
      failure = withheld.error();
      break;
    }
    if (shown == FolderShown::changed) announce_folders_changed(*context);
    failure = co_await ondemand_work(session, *folders, work, run_services, *shortage);
    if (failure) break;
    co_await wait_between(inputs, services->options);
  }
  abort_idle_task(*watcher);
  guard.watcher.reset();
  if (failure) co_return std::unexpected(connect_error(*failure));
  release_session(*actor, std::move(lease));
  co_return LoopResult{};
}

}  // namespace tevra
