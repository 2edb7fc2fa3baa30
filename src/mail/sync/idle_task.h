#pragma once
// Watching one mailbox per account with IMAP IDLE on a session of its own: a
// change the server reports leads straight to a sync pass of that mailbox.
// Without IDLE the same task polls the mailbox. The passes send the events.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/session/imap_session.h"
#include "mail/sync/imap_folders.h"
#include "mail/sync/imap_select.h"
#include "mail/sync/sync_types.h"

namespace tevra {

struct IdleOptions {
  std::chrono::milliseconds idle_limit = std::chrono::seconds(1500);
  std::chrono::milliseconds poll_interval = std::chrono::seconds(60);  // servers without IDLE
};

// Shared between the task and whoever started it (on the same strand): the
// session the task works on, and whether the task has ended.
struct IdleControl {
  std::optional<ImapSession> session;
  bool ended = false;
  // Set before the owner closes the session under the task: what fails then is no one's fault.
  std::shared_ptr<std::atomic<bool>> aborted = std::make_shared<std::atomic<bool>>(false);
  // Whether the watched folder may be worked on now; empty: always. While it may not, the task
  // waits on its connection without a command.
  std::function<bool(const SyncFolder&)> due;
  // Told each outcome of the folder's work (none: it went well); answers whether the task goes on
  // with its connection. Empty: only a success goes on.
  std::function<bool(const SyncFolder&, const std::optional<SyncError>&)> settle;
};

// The first direct folder whose role is all on a server with X-GM-EXT-1, else the first direct inbox.
[[nodiscard]] std::optional<SyncFolder> watched_folder(const std::vector<SyncFolder>& folders, bool gmail_ext);

// Whether the stored cursor still matches what SELECT reported (UIDNEXT and HIGHESTMODSEQ, each
// as far as SELECT names it).
[[nodiscard]] bool cursor_matches(const std::optional<MailboxCursor>& cursor, const SelectInfo& select);

// Runs until the stop flag is seen at a cycle's start, a step fails in a way `settle` does not go
// on from, or the session is closed through `abort_idle_task`. The session is dropped at the end.
// After a pass the folder is selected again: a server that moved on meanwhile gets one more pass
// at once, then IDLE reports what follows, so a value the pass could not bring level never makes
// it run again and again.
boost::asio::awaitable<void> run_idle_task(std::shared_ptr<IdleControl> control, std::vector<SyncFolder> folders,
                                           SyncContext context, std::shared_ptr<std::atomic<bool>> stop,
                                           IdleOptions options = {});

// When an ended watcher is started again: at once after one that ran a while,
// later and later (up to `kIdleRestartMaxDelay`) while each new one soon ends
// too, so a server that drops the watching connection is not hammered.
inline constexpr std::chrono::seconds kIdleRanLong{60};
inline constexpr std::chrono::seconds kIdleRestartMaxDelay{300};
struct IdleRestart {
  using Clock = std::chrono::steady_clock;
  std::uint32_t quick_ends = 0;  // watchers in a row that ended within kIdleRanLong
  Clock::time_point started{};
  std::optional<Clock::time_point> not_before;  // set once the current watcher's end was seen
};
// Called while the watcher has ended; true once a restart is due.
[[nodiscard]] bool idle_restart_due(IdleRestart& restart, IdleRestart::Clock::time_point now);
// Called when a new watcher starts.
void note_idle_started(IdleRestart& restart, IdleRestart::Clock::time_point now);

// Ends a running task at once by closing its connection. Call on the task's strand.
void abort_idle_task(IdleControl& control);

}  // namespace tevra
