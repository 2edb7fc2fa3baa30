#pragma once
// What an account does while connected: lease the main session, sync every
// folder, start watching with IDLE on a second session, then repeat the work
// phases (actions, outbox), the status phase, the withheld retry, on-demand work
// and a wait, until stopped or failed.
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

// Success: the stop flag was seen (the main session went back to the pool).
boost::asio::awaitable<std::expected<void, SessionError>> run_session_loop(AccountTaskInputs& inputs,
                                                                           std::shared_ptr<AccountActor> actor,
                                                                           std::shared_ptr<AccountContext> context,
                                                                           std::shared_ptr<AccountTaskServices> services);

}  // namespace tevra
