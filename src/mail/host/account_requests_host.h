#pragma once
// The reader commands' way to a running account, served by the mail host's registry.
#include <memory>
#include <string>
#include <string_view>

#include "mail/host/host_state.h"
#include "mail/reader/account_requests.h"

namespace tevra {

struct RunningAccount;

// The running account of the host in `host`, or "account_not_running".
[[nodiscard]] Result<std::shared_ptr<RunningAccount>> host_running_account(MailHostState& host,
                                                                           std::string_view account_id);

// Answers from whichever host runs in `host` at the moment of each call.
[[nodiscard]] std::shared_ptr<AccountRequests> make_host_account_requests(std::weak_ptr<MailHostState> host);

}  // namespace tevra
