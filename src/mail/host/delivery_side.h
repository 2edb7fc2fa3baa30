#pragma once
// The outbox's delivery beside the account's sessions. For the account task's life it waits for a
// send to come due (a moment noted when the user sends, the next queued message's time, or now and
// then for one queued unnoticed), runs the delivery, and wakes the session's passes when the
// delivery left them work: the Sent copy of a delivered message, or the look for one whose delivery
// is unknown. The session loop never waits for it, so a submission server that is silent, slow or
// refusing costs its messages' retries, never the account's IMAP work or its online state; and it
// never waits for the session, so a send goes out while the mail server's IMAP side is away.
#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "mail/host/account_task.h"

namespace tevra {

// Ends once the account stops, or once `sessions_ended` is set (the task's sessions are over), after
// the delivery under way if there is one: the task waits for it before it ends.
boost::asio::awaitable<void> run_delivery_side(AccountTaskInputs& inputs, std::shared_ptr<AccountActor> actor,
                                               std::shared_ptr<AccountContext> context,
                                               std::shared_ptr<AccountTaskServices> services,
                                               std::shared_ptr<const std::atomic<bool>> sessions_ended);

}  // namespace tevra
