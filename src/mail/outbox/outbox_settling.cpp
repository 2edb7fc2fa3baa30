#include "mail/outbox/outbox_settling.h"

#include "mail/outbox/outbox_queue.h"
#include "mail/outbox/sent_copy.h"
#include "mail/send/mime_build.h"
#include "util/log.h"

namespace tevra::outbox {

namespace {

// A 'sent' row whose Sent copy is due, or an unconfirmed row due for its look.
struct SettlingRow {
  std::string id;
  std::string account_id;
  std::optional<std::string> draft_id;
  std::string mime;
  std::int64_t copy_attempts = 0;
};

// The rows `sql` selects with the account (?1), the time (?2) and, when given, the look's window (?3).
StoreResult<std::vector<SettlingRow>> rows_due(MailStore& store, std::string_view sql, std::string_view account_id,
                                               std::int64_t now, std::optional<std::int64_t> window = std::nullopt) {
  std::vector<SettlingRow> out;
  auto conn = store.write();
  auto st = TRY(conn->cached(sql));
  st.bind(1, account_id).bind(2, now);
  if (window) st.bind(3, *window);
  while (TRY(st.step())) out.push_back({st.text(0), st.text(1), st.opt_text(2), st.blob(3), st.int64(4)});
  st.reset();
  return out;
}

// Rows the server accepted (before a stop, or by the delivery beside this side), and delivered ones
// whose Sent copy was refused, when their next try is due.
constexpr std::string_view kAcceptedRows =
    "SELECT id, account_id, draft_id, mime, copy_attempts FROM outbox\n"
    "WHERE state = 'sent' AND (?1 = '' OR account_id = ?1) AND (copy_due_ms IS NULL OR copy_due_ms <= ?2)\n"
    "ORDER BY not_before_ms";
// Unconfirmed rows due for a look, within a day of their submission.
constexpr std::string_view kUnconfirmedRows =
    "SELECT id, account_id, draft_id, mime, 0 FROM outbox\n"
    "WHERE state = 'unconfirmed' AND not_before_ms <= ?2\n"
    "AND (submitted_at_ms IS NULL OR submitted_at_ms > ?2 - ?3)\n"
    "AND (?1 = '' OR account_id = ?1)\n"
    "ORDER BY not_before_ms";

}  // namespace

StoreResult<OutboxPassReport> settle_outbox(MailStore& store, std::string_view account_id, std::int64_t now,
                                            const OutboxSenderServices& services) {
  OutboxPassReport report;
  std::vector<std::optional<std::string>> changed_drafts;
  std::set<std::string> copies_gone;  // conversations that showed a sent draft's server copy
  bool held_saved = false;            // a copy the outbox showed as held was saved
  const auto look = [&](const std::string& mime) -> StoreResult<SentCopySearch> {
    if (!services.confirm_sent_copy) return SentCopySearch::absent;
    return services.confirm_sent_copy(mime);
  };
  const auto confirmed = [&](const SettlingRow& row) -> StoreResult<void> {
    if (services.copies) (void)services.copies->take_untried(row.id);
    copies_gone.merge(TRY(confirm_outbox_row(store, row.id, row.draft_id)));
    report.sent.push_back(row.id);
    changed_drafts.push_back(row.draft_id);
    return {};
  };
  // The message is delivered; its Sent copy is saved before its row goes. Once a try may have
  // reached the server (`look_first`), the Sent mailbox is searched first, and a search that can't
  // be made waits like a refusal: an APPEND whose answer was lost must not leave a second copy.
  // The connection went under the pass: the copies after it are left as they are for the next
  // session, none of them charged with the loss.
  bool connection_gone = false;
  const auto settle_with_copy = [&](const SettlingRow& row, bool look_first) -> StoreResult<void> {
    std::optional<std::string> refusal;
    bool saved = false;
    if (look_first) {
      const SentCopySearch found = TRY(look(row.mime));
      if (found == SentCopySearch::found) saved = true;
      else if (found == SentCopySearch::unknown) refusal = std::string(kSentCopyUnchecked);
      // The network's doing, not the copy's: the row waits for the next session as it is.
      if (found == SentCopySearch::lost) {
        connection_gone = true;
        return {};
      }
    }
    if (!saved && !refusal) {
      auto appended = services.append_sent_copy(row.mime);
      if (appended) {
        saved = true;
      } else if (appended.error() == kSentCopyNotSent) {
        connection_gone = true;
        if (!look_first && services.copies) services.copies->untried(row.id);
        return {};
      } else {
        refusal = appended.error();
      }
    }
    if (saved) return confirmed(row);
    changed_drafts.push_back(row.draft_id);
    log_line("mail", "outbox " + row.id + ": delivered; its Sent copy is not saved yet: " + *refusal);
    copies_gone.merge(TRY(hold_for_sent_copy(store, row.id, row.draft_id, *refusal, now, services.copy_delays)));
    report.copy_held.push_back(row.id);
    return {};
  };

  // Accepted messages the store could not record go first: the look for their rows below (once the
  // delivery has taken them back as unconfirmed) then finds them delivered. One whose APPEND never
  // left is handed back, with those after it, for the next session; one refused or unanswered is
  // kept too, tried again later each time (looked for first: an unanswered APPEND may have saved
  // it). Dropped, its row's look would find no copy.
  if (services.copies && services.append_sent_copy)
    for (UnrecordedCopy& copy : services.copies->take_unrecorded(account_id, now)) {
      if (!connection_gone) {
        std::optional<std::string> refusal;
        if (copy.refusals > 0) {
          const SentCopySearch found = TRY(look(copy.mime));
          if (found == SentCopySearch::found) continue;
          if (found == SentCopySearch::lost) connection_gone = true;
          else if (found == SentCopySearch::unknown) refusal = std::string(kSentCopyUnchecked);
        }
        if (!connection_gone && !refusal) {
          auto appended = services.append_sent_copy(copy.mime);
          if (appended) continue;
          if (appended.error() == kSentCopyNotSent) connection_gone = true;
          else refusal = appended.error();
        }
        if (refusal) {
          ++copy.refusals;
          copy.due_ms = services.copy_delays.due(copy.refusals, now);
          const std::string id = send::header_message_id(copy.mime).value_or("(no Message-ID)");
          log_line("mail", "delivered message " + id + ", which the store could not record: its Sent copy is not " +
                               "saved yet (" + std::to_string(copy.refusals) + " in a row), tried again later: " +
                               *refusal);
        }
      }
      services.copies->unrecorded(std::string(account_id), std::move(copy));
    }

  for (const auto& row : TRY(rows_due(store, kAcceptedRows, account_id, now))) {
    if (connection_gone) break;
    const std::string provider = TRY(account_provider(store, row.account_id));
    if ((provider == "icloud" || provider == "imap") && services.append_sent_copy) {
      const bool untried = services.copies && services.copies->take_untried(row.id);
      const std::size_t held_before = report.copy_held.size();
      TRY(settle_with_copy(row, !untried));
      if (row.copy_attempts > 0 && report.copy_held.size() == held_before) held_saved = true;
      continue;
    }
    TRY(confirmed(row));
  }

  // Unconfirmed rows: delivery is proved by the copy in the Sent mailbox.
  for (const auto& row : TRY(rows_due(store, kUnconfirmedRows, account_id, now, kUnconfirmedWindowMs))) {
    if (connection_gone) break;
    const SentCopySearch found = TRY(look(row.mime));
    if (found == SentCopySearch::found) {
      TRY(confirmed(row));
      continue;
    }
    // Not looked at: the row's look is the next session's.
    if (found == SentCopySearch::lost) {
      connection_gone = true;
      break;
    }
    auto conn = store.write();
    auto later = TRY(conn->cached("UPDATE outbox SET not_before_ms = ?2 WHERE id = ?1 AND state = 'unconfirmed'"));
    later.bind(1, row.id).bind(2, now + kUnconfirmedRecheckMs);
    TRY(later.run());
    report.unconfirmed.push_back(row.id);
  }

  if (services.draft_changed)
    for (const auto& d : changed_drafts)
      if (d) services.draft_changed(*d);
  if (!copies_gone.empty() && services.threads_changed) services.threads_changed(copies_gone);
  // A held copy is counted in the outbox, and leaves it once saved.
  if ((!report.unconfirmed.empty() || !report.copy_held.empty() || held_saved) && services.counts) services.counts();
  return report;
}

}  // namespace tevra::outbox
