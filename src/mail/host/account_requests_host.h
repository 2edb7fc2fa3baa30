#pragma once
// The reader commands' way to a running account, served by the mail host's registry.
#include <memory>
#include <string>
#include <string_view>

#include "mail/host/host_state.h"
#include "mail/session/folder_door.h"
#include "mail/reader/account_requests.h"

namespace tevra {

struct RunningAccount;

// The running account of the host in `host`, or "account_not_running".
[[nodiscard]] Result<std::shared_ptr<RunningAccount>> host_running_account(MailHostState& host,
                                                                           std::string_view account_id);

// A send or an action queued now comes due at `due_ms`: every running account ends its pause
// between passes then (which account it belongs to is the store's to say; a pass more costs little).
void wake_accounts_at(MailHostState& host, std::int64_t due_ms);

// Answers from whichever host runs in `host` at the moment of each call.
[[nodiscard]] std::shared_ptr<AccountRequests> make_host_account_requests(std::weak_ptr<MailHostState> host);

// The running account's folder gate (folder_door.h); none while the account is not running.
[[nodiscard]] std::shared_ptr<FolderGate> host_folder_gate(MailHostState& host, std::string_view account_id);

}  // namespace tevra
