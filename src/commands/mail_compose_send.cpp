// The outbox commands: queue a send with its undo delay, undo it, list the outbox, resend or
// discard a send whose delivery is unknown, the account's message size limit, and address
// suggestions.
#include "ipc/invocation.h"
#include "mail/host/account_requests_host.h"
#include "mail/host/host_state.h"
#include "mail/outbox/outbox_queue.h"
#include "mail/send/correspondents.h"
#include "util/time.h"

namespace tevra::commands {

// Queues the send first and schedules the wake-up second; if queueing fails, the error returns at
// once and no account is woken.
Result<Json> mail_queue_send(ipc::Invocation& inv) {
  auto input = TRY(inv.record<outbox::QueueSendIn>("input", outbox::parse_queue_send_in));
  auto host = TRY(inv.state<MailHostState>("host"));
  Json queued = TRY(outbox::run_queue_send(*host, input));
  // Without a sendAtMs in the answer the wake-up is set for the current time, so it comes early
  // rather than not at all.
  wake_accounts_at(*host, queued.value("sendAtMs", now_ms()));
  return queued;
}

// Schedules nothing itself and leaves the wake-up set by mail_queue_send alone.
Result<Json> mail_undo_send(ipc::Invocation& inv) {
  auto outbox_id = TRY(inv.text("outboxId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  return outbox::run_undo_send(*host, outbox_id);
}

// The account is optional here, and its absence is passed on as it is, whereas mail_size_limit
// insists on one.
Result<Json> mail_list_outbox(ipc::Invocation& inv) {
  auto account_id = TRY(inv.opt_text("accountId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  return outbox::run_list_outbox(*host, account_id);
}

Result<Json> mail_resend_unconfirmed(ipc::Invocation& inv) {
  auto outbox_id = TRY(inv.text("outboxId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  Json changed = TRY(outbox::run_resend_unconfirmed(*host, outbox_id));
  // Resending has no undo delay to wait out, so the accounts are woken now, and only once the
  // change has succeeded.
  wake_accounts_at(*host, now_ms());
  return changed;
}

Result<Json> mail_discard_unconfirmed(ipc::Invocation& inv) {
  auto outbox_id = TRY(inv.text("outboxId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  return outbox::run_discard_unconfirmed(*host, outbox_id);
}

Result<Json> mail_size_limit(ipc::Invocation& inv) {
  auto account_id = TRY(inv.text("accountId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  return outbox::run_size_limit(*host, account_id);
}

Result<Json> mail_correspondents(ipc::Invocation& inv) {
  auto input = TRY(inv.record<send::CorrespondentsIn>("input", send::parse_correspondents_in));
  auto host = TRY(inv.state<MailHostState>("host"));
  return send::run_correspondents(*host, input);
}

}  // namespace tevra::commands
