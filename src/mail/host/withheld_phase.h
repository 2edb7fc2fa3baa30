#pragma once
// The session loop's retry of messages a server kept back, a piece at a time: each pass of the
// loop, after its operations and outbox, asks for one piece (kWithheldRetryPiece UIDs) of one
// folder's withheld messages, so however many there are, sending and acting wait a moment at most.
// A folder's walk over its withheld UIDs goes on at the next pass where the last piece stopped;
// once it has reached the end, the folder waits kWithheldRetryMs before the next walk. The walk
// passes over the messages of header fetches that ended a session (header_breaks.h): they are asked
// for in the loop's message turn, at their own pace. This also covers the folder the IDLE watcher
// watches, whose own passes come only when the server reports a change.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/host/account_task.h"
#include "mail/host/folder_gate.h"
#include "mail/sync/imap_folders.h"

namespace tevra {

inline constexpr std::int64_t kWithheldRetryMs = 30'000;

// Direct folders that hold withheld UIDs and are due: in mid-walk (`walking`), never tried, or
// tried at least kWithheldRetryMs ago. The one tried longest ago comes first (never tried before
// any), then list order, so folders take their turns.
[[nodiscard]] std::vector<SyncFolder> withheld_due(const std::vector<SyncFolder>& folders,
                                                   const std::set<std::string>& holding,
                                                   const std::set<std::string>& walking,
                                                   const std::map<std::string, std::int64_t>& tried, std::int64_t now);

// Asks for one piece of the first due folder the server does not refuse (retry_withheld), noting
// the time in `tried`. A folder the server refuses waits its own delay and the next pass goes on;
// fails only when the connection or the store does, never for a message still kept back. `shown`
// notes a folder whose fault came or went.
boost::asio::awaitable<Result<void>> withheld_pass(ImapSession& session, const std::vector<SyncFolder>& folders,
                                                   std::map<std::string, std::int64_t>& tried,
                                                   const AccountContext& context, const AccountTaskServices& services,
                                                   FolderShown& shown);

}  // namespace tevra
