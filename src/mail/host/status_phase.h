#pragma once
// The session loop's status phase, one round of it per pass: the folders due for a poll are asked
// STATUS and synced when it shows a change; the folders whose fault's delay has passed are tried
// again (through the gate, folder_gate.h); and one fresh folder list follows a round in which a
// folder was refused again, since it may be gone from the server.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/host/account_task.h"
#include "mail/host/folder_gate.h"
#include "mail/sync/imap_select.h"

namespace tevra {

// Folders due for a STATUS poll: direct, not the watched one while its watcher
// runs, and never polled or polled at least the interval ago. While the watcher
// is down the watched folder is due at the live folders' interval, and the pass
// syncs it without asking STATUS.
[[nodiscard]] std::vector<SyncFolder> status_due(const std::vector<SyncFolder>& folders,
                                                 const std::optional<std::string>& watched_id,
                                                 const std::map<std::string, std::int64_t>& polled, std::int64_t now,
                                                 bool watcher_down = false, const StatusPace& pace = {});

// Whether a due folder is synced without asking STATUS first: the watched folder standing in for
// its missing watcher, and the folder this session has selected, for which STATUS answers the
// session's own view, which lacks mail not announced to it yet.
[[nodiscard]] bool polled_by_sync(const SyncFolder& folder, const std::optional<std::string>& watched_id,
                                  const std::string& selected_path);

// Whether a STATUS answer shows nothing new against the stored cursor and message count.
[[nodiscard]] bool status_unchanged(const MailboxCursor& cursor, const MailboxStatus& status, std::int64_t count);

// What the round does with one folder.
enum class StatusAsk : std::uint8_t {
  poll,  // STATUS, and a sync when it shows a change
  sync,  // a sync without STATUS
};
struct StatusTurn {
  SyncFolder folder;
  StatusAsk ask = StatusAsk::poll;
};

// The round's folders in list order: each due for a poll, or for its fault's retry (the gate's
// fault_retry), once; none whose delay still runs. The watched folder with a fault is retried
// here too, as its watcher may sit in IDLE for long.
[[nodiscard]] std::vector<StatusTurn> status_round(const std::vector<SyncFolder>& folders,
                                                   const std::optional<std::string>& watched_id,
                                                   const std::map<std::string, std::int64_t>& polled,
                                                   const std::string& selected_path, const AccountContext& context,
                                                   std::int64_t now, bool watcher_down, const StatusPace& pace = {});

// One round on the main session. Fails only when the connection or the store does; `shown` notes
// a folder whose fault came or went, and `folders` takes a fresh folder list when one was asked for.
boost::asio::awaitable<Result<void>> status_phase(ImapSession& session, std::vector<SyncFolder>& folders,
                                                  const std::optional<std::string>& watched_id, bool watcher_down,
                                                  std::map<std::string, std::int64_t>& polled,
                                                  const AccountContext& context, const AccountTaskServices& services,
                                                  FolderShown& shown);

}  // namespace tevra
