#pragma once
// The IMAP side of an account's outbox (see outbox_sender.h for the delivery side): what a
// delivered message still needs after the submission server took it, and what only the account's
// mailboxes can tell. Run by the account's session, beside the delivery and never waiting for it.
//   - The Sent copy of each row left 'sent' whose try is due: written without a search when the
//     delivery handed the row over untried, else first looked for by its Message-ID (an APPEND whose
//     answer was lost, or a stop after it, may have saved it), and a search that can't be made waits
//     like a refusal. A refused copy keeps the row with the server's words until a later try saves it.
//   - The copy of each message the server accepted that the store could not record, written blind;
//     one refused or unanswered is kept and tried again after its growing wait, looked for first.
//   - Each unconfirmed row due, looked for in the Sent mailbox within a day of its submission.
//   A search the connection went under charges nothing: what it was for waits for the next session.
#include <cstdint>
#include <string_view>

#include "mail/outbox/outbox_sender.h"

namespace tevra::outbox {

// A database failure ends the pass; the next one finds the rows as they were left.
[[nodiscard]] StoreResult<OutboxPassReport> settle_outbox(MailStore& store, std::string_view account_id,
                                                          std::int64_t now_ms, const OutboxSenderServices& services);

}  // namespace tevra::outbox
