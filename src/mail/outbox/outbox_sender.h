#pragma once
// An account's outbox, worked by two sides that never wait for each other. The delivery side
// (`deliver_outbox`, here) talks to the submission server alone: it takes back rows a failed pass
// left claimed, submits the due rows and settles what needs no IMAP (retried, given back to the
// user, unconfirmed, or sent and done). A row is marked submitted only when all of its data but
// the closing dot line is on the wire, and marked 'sent' as soon as the server accepts it, before
// the dialogue ends. The IMAP side (`settle_outbox`, outbox_settling.h) writes the Sent copy of a
// delivered message and looks for the Sent copy of one whose delivery is unknown. The account task
// supplies the submission and server services, so neither side holds a connection or the database
// lock while a server works.
//
// Each row is claimed by one conditional statement whose count of changed rows says whether this
// pass owns it; with `OutboxPasses`, one delivery per account runs at a time.
//
// A queued message needs nothing but its row: its bytes and the envelope fixed when the user sent
// go out also when its draft no longer reads or is gone, and a message that leaves the queue unsent
// is kept in a readable draft. No row is deleted before its message is delivered or kept so.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mail/outbox/delivered_copies.h"
#include "mail/outbox/outbox_passes.h"
#include "mail/outbox/sent_copy.h"
#include "mail/outbox/queued_draft.h"
#include "mail/send/send_outcome.h"
#include "mail/store/mail_store.h"

namespace tevra::outbox {

inline constexpr std::int64_t kUnconfirmedRecheckMs = 300'000;
inline constexpr std::int64_t kUnconfirmedWindowMs = 86'400'000;
inline constexpr std::int64_t kOutboxMaxAgeMs = 86'400'000;
inline constexpr std::uint64_t kGraphFallbackMaxMime = 3'145'728;
// The reasons a row is given back when its draft does not read, or is gone, and no envelope was
// stored with it.
inline constexpr std::string_view kDraftUnreadable = "draft_unreadable";
inline constexpr std::string_view kDraftMissing = "draft_missing";

// What the account task hands to a side's pass; each side uses its own. Submissions and server
// calls are made where blocking is allowed.
struct OutboxSenderServices {
  // The delivery side's. SMTP submission with the envelope fixed at queue time and the stored bytes, telling the pass
  // the end of the data and the server's acceptance as they come (see send::SubmissionHooks).
  std::function<send::SendOutcome(const std::string& from, const std::vector<std::string>& recipients,
                                  const std::string& mime, const send::SubmissionHooks& hooks)>
      smtp;
  // Microsoft Graph submission; empty when the account has none ("graph_send_unavailable").
  std::function<send::SendOutcome(const std::string& mime)> graph;
  // The delivery side's: the moment a try ended, from which its retry is timed (a silent server can
  // hold a try a minute, and the rows after it longer). Unset: the time the pass was given.
  std::function<std::int64_t()> clock;
  // The delivery side's: the account is being stopped (signed out, removed). No further row is
  // claimed, so a slow server can't go on sending for an account that is gone; the rest stay queued.
  std::function<bool()> stopping;
  // The IMAP side's. Whether the Sent mailbox holds the message (by its Message-ID): unknown when
  // the server could not be asked.
  std::function<StoreResult<SentCopySearch>(const std::string& mime)> confirm_sent_copy;
  // The copy into the Sent mailbox after an SMTP submission (iCloud and plain IMAP); fails with the
  // server's words, or kSentCopyNotSent when nothing left. A refused copy keeps the delivered
  // message in its row until a later try saves it.
  std::function<Result<void>(const std::string& mime)> append_sent_copy;
  // The waits between tries of a refused Sent copy.
  CopyRetryDelays copy_delays;
  // Both sides'.
  std::function<void(std::string_view draft_id)> draft_changed;
  std::function<void()> counts;
  // Conversations that showed the server copy of a draft that went with its sent message.
  std::function<void(const std::set<std::string>& threads)> threads_changed;
  // Whose turn it is to deliver, shared by every delivery of the program. With it, a delivery runs
  // only when no other delivery of its account does, and so begins by taking back the rows an
  // earlier one left claimed; without it, such rows stay in flight until the host starts again.
  OutboxPasses* passes = nullptr;
  // Both sides': where the delivery hands the IMAP side the messages whose Sent copy the account keeps itself
  // (iCloud and plain IMAP); none: a delivered message is settled at once, without a copy.
  DeliveredCopies* copies = nullptr;
};

struct OutboxPassReport {
  bool busy = false;                     // another pass of the account was running: nothing was done
  std::vector<std::string> sent;         // outbox ids
  std::vector<std::string> refused;      // outbox ids
  std::vector<std::string> retried;      // outbox ids
  std::vector<std::string> unconfirmed;  // outbox ids
  std::vector<std::string> copy_held;    // outbox ids: delivered, their Sent copy not saved yet
  std::vector<std::string> awaiting_copy;  // outbox ids: delivered, their Sent copy the IMAP side's
};

// What an unconfirmed row says about its message.
inline constexpr std::string_view kStoppedBeforeAnswer =
    "The program stopped after the whole message was handed to the server and before the server's answer "
    "was recorded: it may or may not have been delivered.";
inline constexpr std::string_view kAnswerNotRecorded =
    "The whole message was handed to the server, but the store could not record its answer: it may or may not "
    "have been delivered.";
[[nodiscard]] std::string answer_lost_text(std::string_view failure);

// min(2000 * 2^min(attempts, 19), 300000)
[[nodiscard]] std::int64_t outbox_retry_delay_ms(std::int64_t attempts);

// The message is delivered: marks the row 'sent' (never sent again, whatever happens next), then
// deletes the row, its envelope and its draft in one transaction; answers the conversations that
// lost the draft's server copy with it. When the transaction fails, the row stays 'sent' with its
// draft, and a later pass settles it.
[[nodiscard]] StoreResult<std::set<std::string>> confirm_outbox_row(MailStore& store, std::string_view outbox_id,
                                                                    const std::optional<std::string>& draft_id);
// In one transaction: deletes the row and writes `text` into the draft's lastError only, keeping
// every other field as it is now. A draft that no longer reads is left as it is, and the message
// (the row's bytes) is written back as a new readable draft; so is the message of a row whose draft
// is gone. Answers the rebuilt draft's id.
[[nodiscard]] StoreResult<std::optional<std::string>> fail_outbox_row(MailStore& store, const LeavingRow& row,
                                                                      std::string_view text, std::int64_t now_ms);

// Whether the account's delivery has work now: a pending row due, or a row left in flight by a
// delivery that failed; else when the next pending row comes due.
struct DeliveryDue {
  bool now = false;
  std::optional<std::int64_t> next_ms;
};
[[nodiscard]] StoreResult<DeliveryDue> outbox_delivery_due(MailStore& store, std::string_view account_id,
                                                           std::int64_t now_ms);

// The delivery side's pass. A database failure ends it (rows already claimed stay 'in_flight'); the
// events are then not sent. The account's next delivery begins by taking such rows back as the host
// start does: a row never submitted is due again, a submitted one is unconfirmed and looked for in
// the Sent mailbox. A submission the server accepted is settled as sent also when the dialogue fails
// after it; one whose Sent copy the account keeps is left 'sent' and handed to `copies`, and one
// whose delivery is unknown is left unconfirmed, due at once for the IMAP side's look.
[[nodiscard]] StoreResult<OutboxPassReport> deliver_outbox(MailStore& store, std::string_view account_id,
                                                           std::int64_t now_ms, const OutboxSenderServices& services);

}  // namespace tevra::outbox
