#pragma once
// The session loop's message turn: the last work of every pass, after the user's work, the folders'
// passes, the withheld walk, the history and the prefetch. It tries again the messages whose own
// fetch or command ended an earlier session, each once the delay its ends have earned has passed
// (message_pace.h): the user's actions set aside (message_breaks.h), the header sets of a folder
// (header_breaks.h) and the bodies (message_breaks.h), the longest-waiting first. One that ends the
// session again ends the pass there; it then waits longer, and the others it stood before have the
// first turn in the next session, so no such message holds up another, nor the account's own work.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/host/account_task.h"
#include "mail/host/folder_gate.h"
#include "mail/sync/imap_folders.h"
#include "mail/sync/uid_ranges.h"

namespace tevra {

// One message's (or one header set's) try, as the turn orders them.
struct MessageTry {
  enum class Kind : std::uint8_t { action, header, body };
  Kind kind = Kind::action;
  std::int64_t due_ms = 0;
  std::string key;         // the op id, or the message id
  std::string mailbox_id;  // a header set's or a body's folder
  UidRanges uids;          // a header set's
};

// The tries due at `now`, the longest-waiting (the earliest due) first; a folder the gate holds from
// its work has none.
[[nodiscard]] std::vector<MessageTry> message_tries_due(const AccountContext& context,
                                                        const std::vector<SyncFolder>& folders, std::int64_t now);

// Runs the due tries in order while the session works. Fails (the error the run ends on) once the
// connection is lost or a phase or the store fails. `shown` notes a folder whose fault came or went.
boost::asio::awaitable<std::optional<std::string>> message_turn(ImapSession& session,
                                                                const std::vector<SyncFolder>& folders,
                                                                AccountWork work, const AccountTaskServices& services,
                                                                FolderShown& shown);

}  // namespace tevra
