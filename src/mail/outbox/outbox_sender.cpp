#include "mail/outbox/outbox_sender.h"

#include <algorithm>
#include <functional>

#include "mail/drafts/drafts_table.h"
#include "mail/outbox/outbox_queue.h"
#include "mail/outbox/queued_draft.h"
#include "mail/send/address_parse.h"
#include "mail/send/envelope_sender.h"
#include "mail/send/mime_build.h"
#include "mail/store/kv.h"
#include "util/log.h"

namespace tevra::outbox {

namespace {

using send::SendFailure;
using send::SendFailureKind;
using send::SendOutcome;

struct PendingRow {
  std::string id;
  std::string account_id;
  std::optional<std::string> draft_id;
  std::string mime;
  std::int64_t attempts = 0;
  std::int64_t created_at_ms = 0;
};

std::string envelope_key(std::string_view outbox_id) { return std::string(kEnvelopeKey) + std::string(outbox_id); }

StoreResult<void> delete_row(sqlite::Connection& conn, std::string_view outbox_id) {
  auto del = TRY(conn.cached("DELETE FROM outbox WHERE id = ?1"));
  del.bind(1, outbox_id);
  TRY(del.run());
  auto env = TRY(conn.cached("DELETE FROM kv WHERE key = ?1"));
  env.bind(1, envelope_key(outbox_id));
  TRY(env.run());
  return {};
}

// Runs a guarded update; answers whether a row changed.
template <class... Args>
StoreResult<bool> update(MailStore& store, std::string_view sql, const Args&... args) {
  auto conn = store.write();
  auto st = TRY(conn->cached(sql));
  st.bind_all(args...);
  TRY(st.run());
  return conn->changes() > 0;
}

SendOutcome refused(std::string text) { return std::unexpected(SendFailure{SendFailureKind::permanent, std::move(text)}); }

}  // namespace

std::string answer_lost_text(std::string_view failure) {
  return "The whole message reached the server but its answer was lost (" + std::string(failure) +
         "): it may or may not have been delivered.";
}

std::int64_t outbox_retry_delay_ms(std::int64_t attempts) {
  const std::int64_t shift = std::clamp<std::int64_t>(attempts, 0, 19);
  return std::min<std::int64_t>(2'000LL << shift, 300'000);
}

StoreResult<std::set<std::string>> confirm_outbox_row(MailStore& store, std::string_view outbox_id,
                                                      const std::optional<std::string>& draft_id) {
  auto conn = store.write();
  // Written first and alone: should the settling below fail (a full disk), the row still says the
  // message went, so nothing sends it again, and the next pass settles it.
  auto mark = TRY(conn->cached("UPDATE outbox SET state = 'sent', last_error = NULL WHERE id = ?1 AND state <> 'sent'"));
  mark.bind(1, outbox_id);
  TRY(mark.run());
  // The message is out: its draft goes with the row, also one whose document no longer reads, and
  // with it the draft's server copy, which must not show beside the sent message.
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  TRY(delete_row(*conn, outbox_id));
  std::set<std::string> threads;
  if (draft_id) threads = TRY(delete_draft_on(*conn, *draft_id)).threads;
  TRY(tx.commit());
  return threads;
}

StoreResult<std::optional<std::string>> fail_outbox_row(MailStore& store, const LeavingRow& row, std::string_view text,
                                                        std::int64_t now_ms) {
  auto kept = TRY(prepare_kept_message(store, row));
  const auto written = [&]() -> StoreResult<std::optional<std::string>> {
    auto conn = store.write();
    auto tx = TRY(sqlite::Transaction::begin(*conn));
    TRY(delete_row(*conn, row.outbox_id));
    // The document is read and written under one hold: an edit saved meanwhile is not undone.
    std::optional<std::string> unreadable;  // the reader's error
    bool given_back = false;
    if (row.draft_id) {
      auto sel = TRY(conn->cached("SELECT json FROM drafts WHERE id = ?1"));
      sel.bind(1, *row.draft_id);
      if (TRY(sel.step())) {
        const std::string json = sel.text(0);
        sel.reset();
        if (auto doc = read_draft_json(json)) {
          doc->last_error = std::string(text);
          auto upd = TRY(conn->cached("UPDATE drafts SET json = ?2 WHERE id = ?1"));
          upd.bind(1, *row.draft_id).bind(2, serialize_draft_doc(*doc));
          TRY(upd.run());
          given_back = true;
        } else {
          unreadable = doc.error();
        }
      } else {
        sel.reset();
      }
    }
    std::optional<std::string> rebuilt;
    if (!given_back) {
      // The stored text stays as it is; the message the user sent is kept beside it.
      log_line("mail", "outbox " + row.outbox_id + " failed: " + std::string(text) +
                           (!row.draft_id  ? std::string(" (it names no draft)")
                            : unreadable   ? " (draft " + *row.draft_id + " is unreadable: " + *unreadable + ")"
                                           : " (draft " + *row.draft_id + " is gone)"));
      rebuilt = TRY(write_kept_message(*conn, row, kept, store.folder, text, now_ms));
    }
    TRY(tx.commit());
    return rebuilt;
  }();
  if (kept && (!written || !*written)) drop_kept_message(*kept, store.folder);
  return written;
}

StoreResult<DeliveryDue> outbox_delivery_due(MailStore& store, std::string_view account_id, std::int64_t now) {
  auto conn = store.write();
  auto st = TRY(conn->cached(
      "SELECT EXISTS(SELECT 1 FROM outbox WHERE state = 'in_flight' AND (?1 = '' OR account_id = ?1)),\n"
      "(SELECT MIN(not_before_ms) FROM outbox WHERE state = 'pending' AND (?1 = '' OR account_id = ?1))"));
  st.bind(1, account_id);
  DeliveryDue due;
  if (TRY(st.step())) {
    const auto next = st.opt_int64(1);
    due.now = st.int64(0) != 0 || (next && *next <= now);
    due.next_ms = next;
  }
  st.reset();
  return due;
}

StoreResult<OutboxPassReport> deliver_outbox(MailStore& store, std::string_view account_id, std::int64_t now,
                                             const OutboxSenderServices& services) {
  OutboxPassReport report;
  std::vector<std::optional<std::string>> changed_drafts;  // sent first, then refused
  std::vector<std::optional<std::string>> refused_drafts;
  std::set<std::string> copies_gone;  // conversations that showed a sent draft's server copy

  // The account's turn: a delivery of a replaced task may still be at work on its rows.
  std::optional<OutboxPasses::Turn> turn = services.passes ? services.passes->begin(account_id) : std::nullopt;
  if (services.passes) {
    if (!turn) {
      report.busy = true;
      return report;
    }
    // No other delivery of the account runs, so its rows still in flight were left by one that
    // failed: taken back as a host start takes them. A submitted one may have gone: it becomes
    // unconfirmed, and the IMAP side looks for it.
    TRY(update(store,
               "UPDATE outbox SET state = CASE WHEN submitted_at_ms IS NULL THEN 'pending' ELSE 'unconfirmed' END,\n"
               "not_before_ms = CASE WHEN submitted_at_ms IS NULL THEN not_before_ms ELSE 0 END,\n"
               "last_error = CASE WHEN submitted_at_ms IS NULL THEN last_error ELSE ?2 END\n"
               "WHERE state = 'in_flight' AND (?1 = '' OR account_id = ?1)",
               account_id, kAnswerNotRecorded));
  }

  std::vector<std::string> due;
  {
    auto conn = store.write();
    auto st = TRY(conn->cached(
        "SELECT id FROM outbox WHERE state = 'pending' AND not_before_ms <= ?1 AND (?2 = '' OR account_id = ?2)\n"
        "ORDER BY not_before_ms"));
    st.bind(1, now).bind(2, account_id);
    while (TRY(st.step())) due.push_back(st.text(0));
    st.reset();
  }

  // The claim is one statement: the pass that changes the row owns it, and reads it as it claims it,
  // so a row another pass sent, retried or took back meanwhile is never claimed again here.
  const auto claim = [&](const std::string& id) -> StoreResult<std::optional<PendingRow>> {
    auto conn = store.write();
    auto st = TRY(conn->cached(
        "UPDATE outbox SET state = 'in_flight' WHERE id = ?1 AND state = 'pending' AND not_before_ms <= ?2\n"
        "RETURNING account_id, draft_id, mime, attempts, created_at_ms"));
    st.bind(1, id).bind(2, now);
    if (!TRY(st.step())) return std::nullopt;  // undone, or taken meanwhile
    PendingRow row{id, st.text(0), st.opt_text(1), st.blob(2), st.int64(3), st.int64(4)};
    TRY(st.run());
    return row;
  };

  // Sends one due row and settles it. A store failure ends the pass with the row possibly still
  // claimed; the next pass takes it back.
  const auto send_row = [&](const PendingRow& row) -> StoreResult<void> {
    // A draft whose document no longer reads, or that is gone, does not hold the message back: its
    // bytes and envelope were fixed when the user sent.
    DraftScan draft;
    if (row.draft_id) draft = TRY(scan_drafts(store, DraftFilter::Id, *row.draft_id));
    const bool draft_there = !draft.drafts.empty() || !draft.unreadable.empty();
    const auto give_back = [&](const std::string& text) -> StoreResult<void> {
      const auto rebuilt = TRY(fail_outbox_row(store, LeavingRow{row.id, row.account_id, row.draft_id, row.mime}, text, now));
      report.refused.push_back(row.id);
      // A gone draft is not announced: the page would take its absence for a delivery.
      if (draft_there) refused_drafts.push_back(row.draft_id);
      if (rebuilt) refused_drafts.push_back(rebuilt);
      return {};
    };
    const std::string provider = TRY(account_provider(store, row.account_id));
    // The envelope fixed when the user sent; rows queued without one take the draft's.
    Envelope envelope;
    const auto stored = TRY(kv_get(store, envelope_key(row.id)));
    if (auto parsed = stored ? parse_envelope(*stored) : std::nullopt) {
      envelope = std::move(*parsed);
      // Rows queued before the sender was reduced to its address may hold "Name <addr>".
      if (auto mailbox = send::parse_mail_address(envelope.from)) envelope.from = std::move(mailbox->email);
    } else if (draft.drafts.empty()) {
      return give_back(draft_there ? std::string(kDraftUnreadable) : std::string(kDraftMissing));
    } else {
      const DraftDoc& doc = draft.drafts.front().doc;
      auto recipients = send::envelope_recipients(doc);
      if (!recipients) return give_back(recipients.error());
      auto sender = send::envelope_sender(doc);
      if (!sender) return give_back(sender.error());
      envelope = {std::move(*sender), std::move(*recipients)};
    }
    if (!draft.unreadable.empty())
      log_line("mail", "outbox " + row.id + ": draft " + *row.draft_id + " is unreadable (" +
                           draft.unreadable.front().error + "); sending the message as it was queued");
    else if (!draft_there)
      log_line("mail", "outbox " + row.id + (row.draft_id ? ": draft " + *row.draft_id + " is gone" : std::string(" names no draft")) +
                           "; sending the message as it was queued");
    // The submitted mark: written where a stop would leave the message possibly delivered. A
    // stop before it leaves the row in flight without it, and the next start sends it again.
    std::optional<MailStoreError> mark_error;
    bool marked = false;
    const std::function<bool()> mark_submitted = [&]() -> bool {
      auto changed = update(store, "UPDATE outbox SET submitted_at_ms = ?2 WHERE id = ?1 AND state = 'in_flight'",
                            row.id, now);
      if (!changed) mark_error = changed.error();
      marked = changed && *changed;
      return marked;
    };

    const bool outlook = provider == "outlook";
    bool used_graph = outlook && TRY(graph_send_enabled(store, row.account_id));
    // Whether the message's Sent copy is the IMAP side's to write: the account keeps its own copy,
    // and Graph, which files one, did not carry it.
    const auto copy_kept_here = [&] {
      return services.copies && !used_graph && (provider == "icloud" || provider == "imap");
    };

    // The acceptance is on disk before anything else, so a stop from here on (the server's answer to
    // QUIT still awaited, the Sent copy) is finished by the next pass instead of leaving the delivery
    // in doubt. A row a host start made unconfirmed meanwhile is this same submission.
    std::optional<MailStoreError> accept_error;
    bool server_took = false;
    const auto mark_accepted = [&] {
      if (server_took) return;
      server_took = true;
      // Noted before the row reads 'sent', so the IMAP side never searches for a copy not yet tried.
      if (copy_kept_here()) services.copies->untried(row.id);
      auto changed = update(store,
                            "UPDATE outbox SET state = 'sent', last_error = NULL\n"
                            "WHERE id = ?1 AND state IN ('in_flight', 'unconfirmed')",
                            row.id);
      if (!changed) accept_error = changed.error();
    };

    const auto via_graph = [&]() -> SendOutcome {
      if (!services.graph) return refused("graph_send_unavailable");
      // One request carries the whole message: marked before it goes.
      if (!mark_submitted()) return refused("submission_stopped");
      return services.graph(row.mime);
    };
    const send::SubmissionHooks hooks{.at_end_of_data = mark_submitted, .accepted = mark_accepted};
    SendOutcome outcome = used_graph ? via_graph() : services.smtp(envelope.from, envelope.to, row.mime, hooks);
    if (!outcome && outcome.error().kind == SendFailureKind::permanent && outlook &&
        outcome.error().text.find("5.7.139") != std::string::npos) {
      TRY(kv_put(store, std::string(kv_keys::kMailSendGraph) + row.account_id, "1"));
      if (row.mime.size() > kGraphFallbackMaxMime) {
        outcome = refused("too_large:" + std::to_string(kGraphFallbackMaxMime));
      } else {
        outcome = via_graph();
        used_graph = true;
      }
    }
    if (mark_error) return std::unexpected(*mark_error);
    // The row left 'in_flight' under the pass (another start recovered it): not ours to settle.
    if (!outcome && outcome.error().text == "submission_stopped" && !marked) return {};
    // Whatever the dialogue said after the server took the message, it is delivered.
    if (server_took && !outcome) {
      log_line("mail", "outbox " + row.id + ": delivered; the end of the dialogue failed: " + outcome.error().text);
      outcome = {};
    }

    if (outcome) {
      mark_accepted();
      if (accept_error) {
        // The store refused even that (a full disk): the row stays submitted, and the next pass finds
        // it delivered by its Sent copy, which the IMAP side writes whatever the disk here does.
        if (copy_kept_here()) {
          (void)services.copies->take_untried(row.id);
          services.copies->unrecorded(row.account_id, row.mime);
        }
        return std::unexpected(*accept_error);
      }
      // Its Sent copy follows on the IMAP side, which settles the row.
      if (copy_kept_here()) {
        report.awaiting_copy.push_back(row.id);
        return {};
      }
      copies_gone.merge(TRY(confirm_outbox_row(store, row.id, row.draft_id)));
      report.sent.push_back(row.id);
      changed_drafts.push_back(row.draft_id);
      return {};
    }
    const SendFailure& failure = outcome.error();
    const std::int64_t ended = services.clock ? services.clock() : now;
    if (failure.kind == SendFailureKind::transient && ended - row.created_at_ms < kOutboxMaxAgeMs) {
      TRY(update(store,
                 "UPDATE outbox SET state = 'pending', submitted_at_ms = NULL, attempts = attempts + 1,\n"
                 "last_error = ?2, not_before_ms = ?3 WHERE id = ?1",
                 row.id, failure.text, ended + outbox_retry_delay_ms(row.attempts)));
      report.retried.push_back(row.id);
    } else if (failure.kind == SendFailureKind::unknown) {
      // Due at once: the IMAP side looks for its Sent copy, and waits longer between later looks.
      TRY(update(store,
                 "UPDATE outbox SET state = 'unconfirmed', last_error = ?2, not_before_ms = ?3\n"
                 "WHERE id = ?1",
                 row.id, answer_lost_text(failure.text), now));
      report.unconfirmed.push_back(row.id);
    } else {
      TRY(give_back(failure.text));
    }
    return {};
  };
  for (const auto& id : due) {
    if (services.stopping && services.stopping()) break;
    const auto row = TRY(claim(id));
    if (row) TRY(send_row(*row));
  }

  if (services.draft_changed) {
    for (const auto* list : {&changed_drafts, &refused_drafts})
      for (const auto& d : *list)
        if (d) services.draft_changed(*d);
  }
  // An unconfirmed row counts in the outbox as it did in flight: the IMAP side's look, due at once,
  // tells the page what it finds.
  if (!copies_gone.empty() && services.threads_changed) services.threads_changed(copies_gone);
  return report;
}

}  // namespace tevra::outbox
