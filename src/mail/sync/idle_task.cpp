#include "mail/sync/idle_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mail/sync/cursor_store.h"
#include "mail/sync/sync_one.h"

namespace tevra {

namespace asio = boost::asio;

std::optional<SyncFolder> watched_folder(const std::vector<SyncFolder>& folders, bool gmail_ext) {
  // Without a direct All Mail (not shown to IMAP) a Gmail account is synced folder by folder.
  for (const MailboxRole wanted : {gmail_ext ? MailboxRole::All : MailboxRole::Inbox, MailboxRole::Inbox})
    for (const SyncFolder& f : folders)
      if (f.direct && f.role == wanted) return f;
  return std::nullopt;
}

bool cursor_matches(const std::optional<MailboxCursor>& cursor, const SelectInfo& select) {
  const std::optional<std::int64_t> uidnext = cursor ? cursor->uidnext : std::nullopt;
  const std::optional<std::int64_t> modseq = cursor ? cursor->highestmodseq : std::nullopt;
  // A value the server leaves out is no sign of change: the pass stores one of its own making
  // (a UIDNEXT past the UIDs listed), which no answer of that server will ever match.
  if (select.uid_next && uidnext != std::optional<std::int64_t>(*select.uid_next)) return false;
  if (select.highest_modseq && modseq != std::optional<std::int64_t>(static_cast<std::int64_t>(*select.highest_modseq)))
    return false;
  return true;
}

namespace {

// Sleeps in short ticks so a stop is noticed within one tick.
asio::awaitable<void> sleep_unless_stopped(std::chrono::milliseconds total, const std::atomic<bool>& stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + total;
  while (!stop.load() && std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    timer.expires_after(std::min(left, std::chrono::milliseconds(200)));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool aborted(const IdleControl& control) { return control.aborted && control.aborted->load(); }

// Waits while the folder may not be worked on, in short ticks so a stop, or the owner closing the
// session, is noticed.
asio::awaitable<void> wait_until_due(IdleControl& control, const SyncFolder& folder, const std::atomic<bool>& stop) {
  while (control.due && !stop.load() && !aborted(control) && control.session && !control.due(folder))
    co_await sleep_unless_stopped(std::chrono::seconds(1), stop);
}

// The outcome of the folder's work, told to the gate: whether the task goes on with its connection.
bool settled(IdleControl& control, const SyncFolder& folder, const std::optional<SyncError>& error) {
  const bool goes_on = control.settle ? control.settle(folder, error) : !error;
  return goes_on && control.session && session_usable(*control.session);
}

asio::awaitable<void> idle_cycles(IdleControl& control, const std::vector<SyncFolder>& folders,
                                  const SyncContext& context, const std::atomic<bool>& stop,
                                  const IdleOptions& options) {
  if (!control.session || !session_usable(*control.session)) co_return;
  const auto watched = watched_folder(folders, control.session->caps.gmail_ext);
  if (!watched) co_return;
  bool again = false;  // the last pass was the one more after a server that moved on
  while (!stop.load()) {
    co_await wait_until_due(control, *watched, stop);
    if (stop.load() || aborted(control) || !control.session) co_return;
    auto synced = co_await sync_one_mailbox(context, *control.session, folders, *watched);
    if (!control.session) co_return;
    if (!settled(control, *watched, synced ? std::nullopt : std::optional<SyncError>(synced.error()))) co_return;
    if (!synced) continue;  // refused: the gate holds the folder until its delay has passed
    if (!control.session->caps.idle) {
      co_await sleep_unless_stopped(options.poll_interval, stop);
      continue;
    }
    // Named: g++ 12 destroys a temporary inside a co_await twice.
    const FolderRef folder_ref{watched->mailbox_id, watched->path};
    auto visit = co_await enter_folder(*control.session, folder_ref, FolderWork::sync);
    if (!control.session) co_return;
    if (!visit) {
      if (!settled(control, *watched, folder_shut_error("SELECT", visit.error()))) co_return;
      continue;
    }
    const SelectInfo* selected = &visit->opened();
    auto cursor = load_mailbox_cursor(*context.store, watched->mailbox_id);
    if (!cursor) co_return;
    if (!cursor_matches(*cursor, *selected) && !again) {
      again = true;
      continue;
    }
    again = false;
    // A folder set aside meanwhile (the main session met its fault) is not watched on: the watch
    // ends, and the next turn waits out the folder's delay without a command.
    auto watched_due = [&control, folder = *watched] { return !control.due || control.due(folder); };
    auto waited = co_await watch_folder(*control.session, options.idle_limit, watched_due);
    if (!waited || *waited == FolderWatch::closed || !control.session) co_return;
  }
}

}  // namespace

asio::awaitable<void> run_idle_task(std::shared_ptr<IdleControl> control, std::vector<SyncFolder> folders,
                                    SyncContext context, std::shared_ptr<std::atomic<bool>> stop,
                                    IdleOptions options) {
  static const std::atomic<bool> never{false};
  co_await idle_cycles(*control, folders, context, stop ? *stop : never, options);
  // The error, if any, is dropped with the connection: no LOGOUT, nothing recorded.
  if (control->session) close_session(*control->session);
  control->session.reset();
  control->ended = true;
}

bool idle_restart_due(IdleRestart& restart, IdleRestart::Clock::time_point now) {
  if (!restart.not_before) {
    restart.quick_ends = now - restart.started < kIdleRanLong ? restart.quick_ends + 1 : 0;
    // After a long run the watcher comes back at once; each quick end in a row doubles the pause from 1 s.
    std::chrono::seconds delay{0};
    if (restart.quick_ends > 0) {
      const std::int64_t seconds = std::int64_t{1} << std::min<std::uint32_t>(restart.quick_ends - 1, 16);
      delay = std::min<std::chrono::seconds>(kIdleRestartMaxDelay, std::chrono::seconds(seconds));
    }
    restart.not_before = now + delay;
  }
  return now >= *restart.not_before;
}

void note_idle_started(IdleRestart& restart, IdleRestart::Clock::time_point now) {
  restart.started = now;
  restart.not_before.reset();
}

void abort_idle_task(IdleControl& control) {
  control.aborted->store(true);
  if (!control.session) return;
  // Closed by its owner: whatever the folder's command meets now is none of the folder's doing.
  if (control.session->visit) control.session->visit->ended = true;
  close_session(*control.session);
}

}  // namespace tevra
