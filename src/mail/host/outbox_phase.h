#pragma once
// The last step of an account's work block: the server copies of drafts brought up to date, then
// one outbox pass with the account's real senders (SMTP, and Microsoft Graph for Outlook accounts)
// and its Sent mailbox. The pass runs on the blocking pool; its IMAP commands go back to the
// loop's session on the loop's strand.
#include <functional>
#include <memory>
#include <string>

#include "mail/drafts/copy_retry.h"
#include "mail/host/account_task.h"
#include "mail/outbox/outbox_sender.h"
#include "mail/send/graph_http.h"
#include "mail/send/smtp_send.h"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace tevra {

struct OutboxPhaseConfig {
  boost::asio::thread_pool* blocking = nullptr;  // none: a pool of one thread for each pass
  send::SmtpSendOptions smtp;
  // Where the Graph sender refreshes its token and posts; read for every pass.
  std::function<send::GraphEndpoints()> graph_endpoints = [] { return send::GraphEndpoints::production(); };
  // Whose turn it is to send: one pass per account, whichever of its tasks (an old one replaced by
  // a restart included) started it.
  std::shared_ptr<outbox::OutboxPasses> passes = std::make_shared<outbox::OutboxPasses>();
  // The waits between tries of a server copy the server refused (Sent copies and drafts' copies).
  CopyRetryDelays copy_delays;
};

[[nodiscard]] WorkPhase make_outbox_phase(std::shared_ptr<const OutboxPhaseConfig> config);

}  // namespace tevra
