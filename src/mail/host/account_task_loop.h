#pragma once
// What an account does while connected: lease the main session and read the folder list, then
// repeat: the user's work (actions, the outbox's server copies) first; on the first pass every folder synced and IDLE
// started on a second session; the status phase, the withheld retry, the flag recheck, on-demand
// work, the actions whose command ended an earlier session, and a wait, until stopped or failed.
// Every folder is reached through its door.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/host/account_task.h"
#include "mail/host/status_phase.h"
#include "mail/sync/imap_select.h"

namespace tevra {

// How a session ended that did not end on a stop.
struct SessionEnd {
  SessionError error;
  // The folder whose command ended it, as its gate counted it: the folder's trouble, not the
  // account's, which goes on at once with a new session.
  std::optional<std::string> folder;
};

// Success: the stop flag was seen (the main session went back to the pool).
boost::asio::awaitable<std::expected<void, SessionEnd>> run_session_loop(AccountTaskInputs& inputs,
                                                                           std::shared_ptr<AccountActor> actor,
                                                                           std::shared_ptr<AccountContext> context,
                                                                           std::shared_ptr<AccountTaskServices> services);

}  // namespace tevra
