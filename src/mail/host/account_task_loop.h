#pragma once
// What an account does while connected: lease the main session, sync every
// folder, start watching with IDLE on a second session, then repeat STATUS
// polling, the work phases, on-demand work and a wait, until stopped or failed.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/host/account_task.h"
#include "mail/sync/imap_select.h"

namespace tevra {

inline constexpr std::int64_t kLiveStatusIntervalMs = 60'000;
inline constexpr std::int64_t kStatusIntervalMs = 600'000;

// Folders due for a STATUS poll: direct, not the watched one while its watcher
// runs, and never polled or polled at least the interval ago. While the watcher
// is down the watched folder is due at the live folders' interval, and the pass
// syncs it without asking STATUS.
[[nodiscard]] std::vector<SyncFolder> status_due(const std::vector<SyncFolder>& folders,
                                                 const std::optional<std::string>& watched_id,
                                                 const std::map<std::string, std::int64_t>& polled, std::int64_t now,
                                                 bool watcher_down = false);

// Whether a due folder is synced without asking STATUS first: the watched folder standing in for
// its missing watcher, and the folder this session has selected, for which STATUS answers the
// session's own view, which lacks mail not announced to it yet.
[[nodiscard]] bool polled_by_sync(const SyncFolder& folder, const std::optional<std::string>& watched_id,
                                  const std::string& selected_path);

// Whether a STATUS answer shows nothing new against the stored cursor and message count.
[[nodiscard]] bool status_unchanged(const MailboxCursor& cursor, const MailboxStatus& status, std::int64_t count);

// Success: the stop flag was seen (the main session went back to the pool).
boost::asio::awaitable<std::expected<void, SessionError>> run_session_loop(AccountTaskInputs& inputs,
                                                                           std::shared_ptr<AccountActor> actor,
                                                                           std::shared_ptr<AccountContext> context,
                                                                           std::shared_ptr<AccountTaskServices> services);

}  // namespace tevra
