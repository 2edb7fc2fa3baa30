#pragma once
// The account's outbox as its task runs it, in two sides that never wait for each other.
//   - The delivery (`make_delivery_phase`): the due messages submitted with the account's real
//     senders (SMTP, and Microsoft Graph for Outlook accounts). The account task runs it beside
//     its sessions, so a silent or slow submission server never holds the IMAP work.
//   - The IMAP side (`make_outbox_phase`), the last step of a session's user work: the server
//     copies of drafts brought up to date, then the Sent copies of delivered messages and the looks
//     for those whose delivery is unknown, on the account's Sent mailbox.
// Each pass runs on the blocking pool; the IMAP side's commands go back to the loop's session on
// the loop's strand.
#include <functional>
#include <memory>
#include <string>

#include "mail/drafts/copy_retry.h"
#include "mail/host/account_task.h"
#include "mail/outbox/delivered_copies.h"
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
  // Whose turn it is to deliver: one delivery per account, whichever of its tasks (an old one
  // replaced by a restart included) started it.
  std::shared_ptr<outbox::OutboxPasses> passes = std::make_shared<outbox::OutboxPasses>();
  // Whose turn it is on the IMAP side: one pass of drafts' and Sent copies per account, so an old
  // task's pass and its successor's never write the same copy twice.
  std::shared_ptr<outbox::OutboxPasses> settling = std::make_shared<outbox::OutboxPasses>();
  // What the delivery hands the IMAP side beside the store.
  std::shared_ptr<outbox::DeliveredCopies> copies = std::make_shared<outbox::DeliveredCopies>();
  // The waits between tries of a server copy the server refused (Sent copies and drafts' copies).
  CopyRetryDelays copy_delays;
};

// The IMAP side, for AccountTaskHooks::send_outbox.
[[nodiscard]] WorkPhase make_outbox_phase(std::shared_ptr<const OutboxPhaseConfig> config);
// The delivery, for AccountTaskHooks::deliver_outbox.
[[nodiscard]] DeliveryPhase make_delivery_phase(std::shared_ptr<const OutboxPhaseConfig> config);
// Both, sharing `config`.
void use_outbox_phases(AccountTaskHooks& hooks, std::shared_ptr<const OutboxPhaseConfig> config);

}  // namespace tevra
