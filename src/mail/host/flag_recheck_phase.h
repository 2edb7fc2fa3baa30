#pragma once
// The session loop's ask, between passes, for the flags of held messages whose flag answer could
// not be read (flag_recheck.h). A folder's own passes ask them whenever it is synced, but those may
// be far apart (IDLE wakes the watched folder only on a change), so a folder whose messages have
// waited a while since their last ask (AccountTaskOptions::flag_recheck) gets one piece asked again
// here, and a pass once one reads. One folder a loop pass, so sending and acting wait a moment at
// most.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/host/account_task.h"
#include "mail/host/folder_gate.h"
#include "mail/sync/flag_recheck.h"
#include "mail/sync/imap_folders.h"

namespace tevra {

// Direct folders whose remembered UIDs are due at `now` (`every` ms after their last ask), the one
// asked longest ago first, then in list order.
[[nodiscard]] std::vector<SyncFolder> flag_rechecks_due(const std::vector<SyncFolder>& folders,
                                                        const std::map<std::string, FlagRecheck>& records,
                                                        std::int64_t now, std::int64_t every = kFlagRecheckMs);

// Asks again for one piece of the first due folder the server does not refuse (probe_flag_recheck),
// then runs a pass of it when one of its messages reads. A folder the server refuses waits its own
// delay; fails only when the connection or the store does. `shown` notes a folder whose fault came
// or went.
boost::asio::awaitable<Result<void>> flag_recheck_pass(ImapSession& session, const std::vector<SyncFolder>& folders,
                                                       const AccountContext& context,
                                                       const AccountTaskServices& services, FolderShown& shown);

}  // namespace tevra
