/*
 * Turns a draft into a fixed message waiting in the outbox table, and lets the user list, take
 * back, resend or drop such rows. A row and its envelope, kept apart in kv, are written in one
 * transaction and deleted in one. The row's state decides who may touch it: undo needs 'pending',
 * resend and discard need 'unconfirmed', and a delivery pass moves a row out of 'pending' when it
 * claims it. The run_ functions check the id's length, get the running store, call the store-level
 * functions and answer JSON; those that change data also send events, after the commit.
 */
#include "mail/outbox/outbox_queue.h"

#include "mail/drafts/drafts_table.h"
#include "mail/drafts/staging.h"
#include "mail/host/disk_full.h"
#include "mail/host/host_state.h"
#include "mail/outbox/queued_draft.h"
#include "mail/outbox/sent_copy.h"
#include "mail/send/address_parse.h"
#include "mail/send/envelope_sender.h"
#include "mail/send/mime_build.h"
#include "mail/store/kv.h"
#include "mail/sync/sync_events.h"
#include "util/ids.h"
#include "util/json_read.h"
#include "util/time.h"

namespace tevra::outbox {

namespace {

// The sender builds the same key to read and delete the envelope, so both must change together.
std::string envelope_key(std::string_view outbox_id) { return std::string(kEnvelopeKey) + std::string(outbox_id); }

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json draft_id_json(const std::optional<std::string>& draft_id) {
  Json j = Json::object();
  j["draftId"] = opt_json(draft_id);
  return j;
}

// Graph is tested first: an account switched to it gets the Graph limit whatever its provider.
std::uint64_t limit_for(bool graph, std::string_view provider) {
  if (graph) return kGraphSizeLimit;
  if (provider == "icloud") return kIcloudSizeLimit;
  return kDefaultSizeLimit;
}

// The least the attachments can take once Base64-encoded, from their file sizes alone: enough to
// refuse a send far over the limit before gigabytes are read and encoded. Files that can't be
// examined count as empty here; the build reports them.
std::uint64_t encoded_attachments_floor(const DraftDoc& doc, const std::filesystem::path& mail_root) {
  std::uint64_t total = 0;
  for (const auto& a : doc.attachments) {
    auto path = staged_attachment_path(mail_root, a.id);
    if (!path) continue;
    std::error_code ec;
    const auto size = std::filesystem::file_size(*path, ec);
    if (ec) continue;
    // Base64 turns each started group of 3 bytes into 4 characters: a 4-byte file gives (4 + 2) /
    // 3 * 4 = 8. Line breaks and headers are not counted, so the sum stays a lower bound.
    total += (static_cast<std::uint64_t>(size) + 2) / 3 * 4;
  }
  return total;
}

}  // namespace

Result<QueueSendIn> parse_queue_send_in(const Json& value) {
  auto r = TRY(FieldReader::open(value, "QueueSendIn", 2));
  QueueSendIn in;
  in.draft_id = TRY(r.text("draftId"));
  in.undo_seconds = TRY(r.i64("undoSeconds"));
  return in;
}

Json queued_send_json(const QueuedSend& q) {
  Json j = Json::object();
  j["outboxId"] = q.outbox_id;
  j["draftId"] = q.draft_id;
  j["sendAtMs"] = q.send_at_ms;
  return j;
}

Json outbox_item_json(const OutboxItem& item) {
  Json j = Json::object();
  j["id"] = item.id;
  j["accountId"] = item.account_id;
  j["draftId"] = opt_json(item.draft_id);
  j["subject"] = item.subject;
  j["to"] = item.to;
  j["state"] = item.state;
  j["attempts"] = item.attempts;
  j["lastError"] = opt_json(item.last_error);
  j["notBeforeMs"] = item.not_before_ms;
  return j;
}

std::string envelope_json(const Envelope& e) {
  Json j = Json::object();
  j["from"] = e.from;
  j["to"] = e.to;
  return json_text(j);
}

// One recipient that is not a string rejects the whole envelope, so a message never goes to a
// partial list; an empty list still parses. On nullopt the sender falls back to the draft's own
// addresses.
std::optional<Envelope> parse_envelope(std::string_view text) {
  auto j = parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  const auto from = j->find("from");
  const auto to = j->find("to");
  if (from == j->end() || !from->is_string() || to == j->end() || !to->is_array()) return std::nullopt;
  Envelope e;
  e.from = from->get<std::string>();
  for (const auto& r : *to) {
    if (!r.is_string()) return std::nullopt;
    e.to.push_back(r.get<std::string>());
  }
  return e;
}

std::int64_t undo_delay_ms(std::int64_t undo_seconds) {
  // Only the four listed values are multiplied, so a negative number cannot make the row due in
  // the past and a huge one cannot overflow. A request for 7 or 0 gives 10,000 ms.
  switch (undo_seconds) {
    case 5: case 10: case 20: case 30: return undo_seconds * 1000;
    default: return 10'000;
  }
}

StoreResult<bool> graph_send_enabled(MailStore& store, std::string_view account_id) {
  auto v = TRY(kv_get(store, std::string(kv_keys::kMailSendGraph) + std::string(account_id)));
  // A missing key reads as off. The delivery pass writes "1" here when an Outlook server refuses a
  // message with 5.7.139.
  return v && *v == "1";
}

StoreResult<std::string> account_provider(MailStore& store, std::string_view account_id) {
  auto conn = store.read();
  auto st = TRY(conn->cached("SELECT provider FROM accounts WHERE id = ?1"));
  st.bind(1, account_id);
  if (!TRY(st.step())) return std::unexpected(mail_error_msg("unknown account " + std::string(account_id)));
  std::string provider = st.text(0);
  st.reset();
  return provider;
}

StoreResult<std::uint64_t> message_size_limit(MailStore& store, std::string_view account_id) {
  const auto provider = TRY(account_provider(store, account_id));
  const bool graph = TRY(graph_send_enabled(store, account_id));
  return limit_for(graph, provider);
}

// The checks and the build run before the write connection is taken, so a slow build does not hold
// up other writers. The limit is tested twice: on file sizes before the build, then on the
// finished message.
StoreResult<QueuedSend> enqueue_outbox(MailStore& store, std::string_view draft_id, std::int64_t undo_seconds,
                                       std::int64_t now_ms) {
  auto draft = TRY(load_draft(store, draft_id));
  if (!draft) return std::unexpected(mail_error_msg("unknown draft " + std::string(draft_id)));
  // An early way out that spares the build; the check inside the transaction is the one that
  // decides.
  if (draft->queued) return std::unexpected(mail_error_msg(kDraftIsSending));
  const auto provider = TRY(account_provider(store, draft->account_id));
  auto recipients = send::envelope_recipients(draft->doc);
  if (!recipients) return std::unexpected(mail_error_msg(recipients.error()));
  const bool graph = TRY(graph_send_enabled(store, draft->account_id));
  const std::uint64_t limit = limit_for(graph, provider);
  // Equality passes: with the default limit of 26,214,400, one file of 19,660,800 bytes encodes to
  // exactly that and is still built. The size of the built message then decides.
  if (encoded_attachments_floor(draft->doc, store.folder) > limit)
    return std::unexpected(mail_error_msg("too_large:" + std::to_string(limit)));
  auto mime = send::build_mime_message(draft->doc, true, store.folder);
  if (!mime) return std::unexpected(mail_error_msg(mime.error()));
  if (mime->size() > limit) return std::unexpected(mail_error_msg("too_large:" + std::to_string(limit)));

  // This time becomes the row's not_before_ms, and a pass claims no row before it, which is what
  // gives the user the undo window. With now_ms 1,000,000 and 20 seconds asked, it is 1,020,000.
  QueuedSend out{.outbox_id = new_id(), .draft_id = std::string(draft_id), .send_at_ms = now_ms + undo_delay_ms(undo_seconds)};
  auto sender = send::envelope_sender(draft->doc);
  if (!sender) return std::unexpected(mail_error_msg(sender.error()));
  const Envelope envelope{.from = std::move(*sender), .to = std::move(*recipients)};
  {
    auto conn = store.write();
    auto tx = TRY(sqlite::Transaction::begin(*conn));
    // Checked again under the lock: two sends of one draft must not both queue.
    auto queued = TRY(conn->cached("SELECT EXISTS (SELECT 1 FROM outbox WHERE draft_id = ?1)"));
    queued.bind(1, draft_id);
    const bool taken = TRY(queued.step()) && queued.int64(0) != 0;
    queued.reset();
    if (taken) return std::unexpected(mail_error_msg(kDraftIsSending));
    // No state is named, so the row starts with the column's default; undo and delivery both look
    // for 'pending'.
    auto ins = TRY(conn->cached(
        "INSERT INTO outbox (id, account_id, draft_id, mime, not_before_ms, created_at_ms)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    ins.bind(1, out.outbox_id).bind(2, draft->account_id).bind(3, draft_id);
    ins.bind_blob(4, *mime).bind(5, out.send_at_ms).bind(6, now_ms);
    TRY(ins.run());
    // Written in the row's transaction, so no pass can find the new row without its envelope.
    auto env = TRY(conn->cached("INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)"));
    env.bind(1, envelope_key(out.outbox_id)).bind(2, envelope_json(envelope));
    TRY(env.run());
    TRY(tx.commit());
  }
  return out;
}

namespace {

enum class TheDraft { Keep, Delete };

// Deletes the row and its envelope when it is in `state`, and the draft too when asked, in one
// transaction. When its draft no longer reads, or is gone, a readable draft is written back from
// the row's message in the same transaction.
StoreResult<TakenRow> take_row(MailStore& store, std::string_view outbox_id, std::string_view state,
                               std::string_view cause, TheDraft the_draft, std::int64_t now_ms) {
  // The row is read twice: here to prepare a replacement draft without the write connection, and
  // again inside the transaction, because a delivery may claim the row in between.
  LeavingRow leaving{std::string(outbox_id), {}, std::nullopt, {}};
  {
    auto conn = store.read();
    auto sel = TRY(conn->cached("SELECT account_id, draft_id, mime FROM outbox WHERE id = ?1 AND state = ?2"));
    sel.bind(1, outbox_id).bind(2, state);
    // No row in that state is an answer, not an error: `found` stays false.
    if (!TRY(sel.step())) return TakenRow{};
    leaving.account_id = sel.text(0);
    leaving.draft_id = sel.opt_text(1);
    leaving.mime = sel.blob(2);
  }
  auto kept = TRY(prepare_kept_message(store, leaving));
  // The lambda gathers every early return and store error into `taken`, so the cleanup below runs
  // on all of them.
  const auto taken = [&]() -> StoreResult<TakenRow> {
    auto conn = store.write();
    auto tx = TRY(sqlite::Transaction::begin(*conn));
    auto sel = TRY(conn->cached("SELECT draft_id FROM outbox WHERE id = ?1 AND state = ?2"));
    sel.bind(1, outbox_id).bind(2, state);
    if (!TRY(sel.step())) {
      sel.reset();
      return TakenRow{};
    }
    TakenRow out{.found = true, .draft_id = sel.opt_text(0), .rebuilt_id = {}, .threads = {}, .draft_gone = false};
    sel.reset();
    // The id alone is enough here, since the state was just checked in the same transaction.
    auto del = TRY(conn->cached("DELETE FROM outbox WHERE id = ?1"));
    del.bind(1, outbox_id);
    TRY(del.run());
    auto env = TRY(conn->cached("DELETE FROM kv WHERE key = ?1"));
    env.bind(1, envelope_key(outbox_id));
    TRY(env.run());
    if (out.draft_id) {
      // Asked before the draft may be deleted below, so draft_gone means it was already missing,
      // not that this call removed it.
      auto there = TRY(conn->cached("SELECT EXISTS (SELECT 1 FROM drafts WHERE id = ?1)"));
      there.bind(1, *out.draft_id);
      out.draft_gone = TRY(there.step()) && there.int64(0) == 0;
    }
    // The draft id from the first read may be stale by now; the one read in this transaction
    // counts.
    leaving.draft_id = out.draft_id;
    // Must come before the draft's deletion: afterwards every dropped draft would look gone and be
    // written back.
    out.rebuilt_id = TRY(write_kept_message(*conn, leaving, kept, store.folder, cause, now_ms));
    if (the_draft == TheDraft::Delete && out.draft_id) out.threads = TRY(delete_draft_on(*conn, *out.draft_id)).threads;
    TRY(tx.commit());
    return out;
  }();
  // What was prepared is dropped unless a draft was written from it: on a store error, on a row
  // that changed meanwhile, or when the draft proved readable.
  if (kept && (!taken || !taken->rebuilt_id)) drop_kept_message(*kept, store.folder);
  return taken;
}

}  // namespace

// A claimed row no longer reads 'pending', so a message already being submitted cannot be taken
// back.
StoreResult<TakenRow> take_back_send(MailStore& store, std::string_view outbox_id, std::int64_t now_ms) {
  return take_row(store, outbox_id, "pending", kUndoneCause, TheDraft::Keep, now_ms);
}

// Empty both when there was no pending row and when the row named no draft and none was rebuilt.
StoreResult<std::optional<std::string>> undo_send(MailStore& store, std::string_view outbox_id) {
  const TakenRow taken = TRY(take_back_send(store, outbox_id, tevra::now_ms()));
  return taken.rebuilt_id ? taken.rebuilt_id : taken.draft_id;
}

StoreResult<TakenRow> drop_unconfirmed(MailStore& store, std::string_view outbox_id, std::int64_t now_ms) {
  return take_row(store, outbox_id, "unconfirmed", kDroppedUnconfirmedCause, TheDraft::Delete, now_ms);
}

StoreResult<std::vector<OutboxItem>> list_outbox(MailStore& store, std::string_view account_id) {
  std::vector<OutboxItem> items;
  {
    auto conn = store.read();
    // An empty account id matches every account. 'sent' rows are left out here; run_list_outbox
    // adds the held Sent copies itself.
    auto st = TRY(conn->cached(
        "SELECT id, account_id, draft_id, state, attempts, last_error, not_before_ms\n"
        "FROM outbox WHERE (?1 = '' OR account_id = ?1) AND state <> 'sent' ORDER BY created_at_ms"));
    st.bind(1, account_id);
    while (TRY(st.step())) {
      items.push_back(OutboxItem{.id = st.text(0), .account_id = st.text(1), .draft_id = st.opt_text(2), .subject = {},
                                 .to = {}, .state = st.text(3), .attempts = st.int64(4), .last_error = st.opt_text(5),
                                 .not_before_ms = st.int64(6)});
    }
    st.reset();
  }
  // Runs after the read connection is released, because scan_drafts gets its own from the store. A
  // row without a readable draft keeps an empty recipient list.
  for (auto& item : items) {
    if (!item.draft_id) continue;
    // A draft that no longer reads is named as such: the other rows, and this one's state, still show.
    const auto draft = TRY(scan_drafts(store, DraftFilter::Id, *item.draft_id));
    if (!draft.unreadable.empty()) item.subject = kUnreadableDraftSubject;
    if (draft.drafts.empty()) continue;
    item.subject = draft.drafts.front().doc.subject;
    item.to = draft.drafts.front().doc.to;
  }
  return items;
}

// Clearing submitted_at_ms matters: a pass that finds the row left in flight takes it back as
// 'pending' only when that is NULL. Zero attempts restart the retry delay at 2 seconds, and the
// new created_at_ms restarts the age after which transient failures are given up.
StoreResult<bool> resend_unconfirmed(MailStore& store, std::string_view outbox_id, std::int64_t now_ms) {
  auto conn = store.write();
  auto st = TRY(conn->cached(
      "UPDATE outbox SET state = 'pending', submitted_at_ms = NULL, last_error = NULL,\n"
      "attempts = 0, not_before_ms = ?2, created_at_ms = ?2\n"
      "WHERE id = ?1 AND state = 'unconfirmed'"));
  st.bind(1, outbox_id).bind(2, now_ms);
  TRY(st.run());
  // Read while the write connection is still held, so the count belongs to this update.
  return conn->changes() > 0;
}

StoreResult<std::optional<std::string>> discard_unconfirmed(MailStore& store, std::string_view outbox_id) {
  return TRY(drop_unconfirmed(store, outbox_id, tevra::now_ms())).draft_id;
}

StoreResult<void> drop_orphan_envelopes(MailStore& store) {
  auto conn = store.write();
  // The prefix is compared exactly; in a LIKE pattern its underscore would match any character. It
  // is 16 characters long, so the id starts at position 17: "outbox_envelope:abc" is kept only
  // while a row "abc" exists.
  auto st = TRY(conn->cached(
      "DELETE FROM kv WHERE substr(key, 1, length(?1)) = ?1\n"
      "AND substr(key, length(?1) + 1) NOT IN (SELECT id FROM outbox)"));
  st.bind(1, kEnvelopeKey);
  TRY(st.run());
  return {};
}

Result<Json> run_queue_send(MailHostState& host, const QueueSendIn& in) {
  TRY(check_id_len(in.draft_id));
  auto store = TRY(running_mail_store(host));
  auto queued = enqueue_outbox(*store, in.draft_id, in.undo_seconds, now_ms());
  // Tested before the general failure, so a full disk gets its own message naming the store's
  // folder.
  if (!queued && is_disk_full(queued.error())) return fail(queue_disk_full_message(store->folder, queued.error().text()));
  if (!queued) return fail(mail_error_text(queued.error()));
  emit_draft_changed(host, in.draft_id);
  return queued_send_json(*queued);
}

Result<Json> run_undo_send(MailHostState& host, std::string_view outbox_id) {
  TRY(check_id_len(outbox_id));
  auto store = TRY(running_mail_store(host));
  // A row already claimed or gone is no failure: nothing is announced and the page gets a null
  // draftId.
  auto taken = take_back_send(*store, outbox_id, now_ms());
  if (!taken) return fail(mail_error_text(taken.error()));
  // A draft that was gone is not announced: the page would take its absence for a delivery.
  if (taken->draft_id && !taken->draft_gone) emit_draft_changed(host, *taken->draft_id);
  if (taken->rebuilt_id) emit_draft_changed(host, *taken->rebuilt_id);
  // The page opens the draft it gets back: the readable one when the queued draft broke.
  return draft_id_json(taken->rebuilt_id ? taken->rebuilt_id : taken->draft_id);
}

Result<Json> run_list_outbox(MailHostState& host, const std::optional<std::string>& account_id) {
  if (account_id) TRY(check_id_len(*account_id));
  auto store = TRY(running_mail_store(host));
  // No account given becomes the empty id, which lists all accounts.
  auto items = list_outbox(*store, account_id.value_or(""));
  if (!items) return fail(mail_error_text(items.error()));
  // Delivered messages whose Sent copy is not saved yet stay listed, with what they said.
  auto held = list_held_sent_copies(*store, account_id.value_or(""));
  if (!held) return fail(mail_error_text(held.error()));
  Json out = Json::array();
  for (const auto& item : *items) out.push_back(outbox_item_json(item));
  for (const auto& h : *held) out.push_back(held_sent_copy_json(h));
  return out;
}

Result<Json> run_resend_unconfirmed(MailHostState& host, std::string_view outbox_id) {
  TRY(check_id_len(outbox_id));
  auto store = TRY(running_mail_store(host));
  auto changed = resend_unconfirmed(*store, outbox_id, now_ms());
  if (!changed) return fail(mail_error_text(changed.error()));
  // The counts are announced only when a row really went back to the queue.
  if (*changed) emit_counts(*store, *host.events);
  return Json(*changed);
}

Result<Json> run_discard_unconfirmed(MailHostState& host, std::string_view outbox_id) {
  TRY(check_id_len(outbox_id));
  auto store = TRY(running_mail_store(host));
  auto taken = drop_unconfirmed(*store, outbox_id, now_ms());
  if (!taken) return fail(mail_error_text(taken.error()));
  // Here the draft was deleted with its row, so this announces its removal; one that was gone
  // beforehand is skipped.
  if (taken->draft_id && !taken->draft_gone) emit_draft_changed(host, *taken->draft_id);
  if (taken->rebuilt_id) emit_draft_changed(host, *taken->rebuilt_id);
  if (!taken->threads.empty()) host.events->send(ThreadsChangedEvent{{}, {taken->threads.begin(), taken->threads.end()}});
  emit_counts(*store, *host.events);
  // Unlike undo, this names the row's own draft even when a readable one was written back; that
  // one is only announced by its event.
  return draft_id_json(taken->draft_id);
}

Result<Json> run_size_limit(MailHostState& host, std::string_view account_id) {
  TRY(check_id_len(account_id));
  auto store = TRY(running_mail_store(host));
  // Uses the same limit_for as the queueing, so the page's number is the one a send is held to. An
  // unknown account fails instead of getting the default.
  auto limit = message_size_limit(*store, account_id);
  if (!limit) return fail(mail_error_text(limit.error()));
  return Json(*limit);
}

}  // namespace tevra::outbox
