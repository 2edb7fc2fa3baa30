#pragma once
// The session loop's retry of messages a server kept back: each folder holding
// withheld UIDs is asked for them again on the main session every
// kWithheldRetryMs, also the folder the IDLE watcher covers, whose own passes
// come only when the server reports a change.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/host/account_task.h"
#include "mail/sync/imap_folders.h"

namespace tevra {

inline constexpr std::int64_t kWithheldRetryMs = 30'000;

// Direct folders, in list order, that hold withheld UIDs and were never tried or tried at
// least kWithheldRetryMs ago.
[[nodiscard]] std::vector<SyncFolder> withheld_due(const std::vector<SyncFolder>& folders,
                                                   const std::set<std::string>& holding,
                                                   const std::map<std::string, std::int64_t>& tried, std::int64_t now);

// Retries every due folder (retry_withheld), noting the time in `tried`. Fails only as a
// sync pass does (a command or the store failing), never for a message still kept back.
boost::asio::awaitable<Result<void>> withheld_pass(ImapSession& session, const std::vector<SyncFolder>& folders,
                                                   std::map<std::string, std::int64_t>& tried,
                                                   const AccountContext& context, const AccountTaskHooks& hooks);

}  // namespace tevra
