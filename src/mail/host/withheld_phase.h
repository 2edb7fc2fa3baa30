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
#include "mail/host/folder_scope.h"
#include "mail/sync/imap_folders.h"

namespace tevra {

inline constexpr std::int64_t kWithheldRetryMs = 30'000;

// Direct folders, in list order, that hold withheld UIDs and were never tried or tried at
// least kWithheldRetryMs ago.
[[nodiscard]] std::vector<SyncFolder> withheld_due(const std::vector<SyncFolder>& folders,
                                                   const std::set<std::string>& holding,
                                                   const std::map<std::string, std::int64_t>& tried, std::int64_t now);

// Retries every due folder (retry_withheld), noting the time in `tried`. A folder the server
// refuses waits its own delay and the others go on; fails only when the connection or the store
// does, never for a message still kept back. `shown` notes a folder whose fault came or went.
boost::asio::awaitable<Result<void>> withheld_pass(ImapSession& session, const std::vector<SyncFolder>& folders,
                                                   std::map<std::string, std::int64_t>& tried,
                                                   const AccountContext& context, const AccountTaskServices& services,
                                                   FolderShown& shown);

}  // namespace tevra
