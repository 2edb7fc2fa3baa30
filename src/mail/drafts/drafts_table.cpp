#include "mail/drafts/drafts_table.h"

#include <fmt/format.h>

#include <variant>

#include "ipc/mail_event.h"
#include "mail/drafts/asked_copies.h"
#include "mail/drafts/held_copies.h"
#include "mail/host/host_state.h"
#include "mail/store/kv.h"
#include "util/ids.h"
#include "util/text.h"

namespace tevra {

namespace {

constexpr std::string_view kQueryDraftsHead =
    "SELECT d.id, d.account_id, d.thread_id, d.json, d.updated_at_ms, d.server_uid,\n"
    "                    EXISTS (SELECT 1 FROM outbox o WHERE o.draft_id = d.id),\n"
    "                    d.copy_attempts, d.copy_error, d.copy_due_ms\n"
    "             FROM drafts d WHERE ";
constexpr std::string_view kQueryDraftsTail = " ORDER BY d.updated_at_ms DESC";

constexpr std::string_view kUpsertDraft =
    "INSERT INTO drafts (id, account_id, thread_id, json, updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "             ON CONFLICT(id) DO UPDATE SET json = excluded.json, thread_id = excluded.thread_id,\n"
    "               updated_at_ms = MAX(drafts.updated_at_ms + 1, excluded.updated_at_ms)";

constexpr std::string_view kUpsertKv =
    "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value";

std::string_view filter_sql(DraftFilter filter) {
  switch (filter) {
    case DraftFilter::Id: return "d.id = ?1";
    case DraftFilter::AccountOrAll: return "(?1 = '' OR d.account_id = ?1)";
  }
  return "d.id = ?1";
}

struct RawDraftRow {
  std::string id;
  std::string account_id;
  std::optional<std::string> thread_id;
  std::string json;
  std::int64_t updated_at_ms = 0;
  std::optional<std::int64_t> server_uid;
  bool queued = false;
  std::optional<CopyRefusal> copy_refused;
};

// The path of the account's drafts mailbox as it is now, if it has one.
StoreResult<std::optional<std::string>> drafts_mailbox_path(sqlite::Connection& conn, std::string_view account_id) {
  auto st = TRY(conn.cached(
      "SELECT id, path FROM mailboxes WHERE account_id = ?1 AND role = ?2 ORDER BY id LIMIT 1"));
  st.bind(1, account_id).bind(2, "drafts");
  if (!TRY(st.step())) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(st.get_text(1)));
}

// The server copies the account's other drafts have uploaded: a message under one of these UIDs
// may share the Message-ID (a draft rebuilt from a queued message) but is not this draft's.
StoreResult<std::set<std::int64_t>> other_drafts_uids(sqlite::Connection& conn, const DraftRecord& draft) {
  std::set<std::int64_t> out;
  auto st = TRY(conn.cached(
      "SELECT server_uid FROM drafts WHERE account_id = ?1 AND id <> ?2 AND server_uid IS NOT NULL"));
  st.bind(1, draft.account_id).bind(2, draft.id);
  while (TRY(st.step())) out.insert(TRY(st.get_int64(0)));
  return out;
}

// Removes the draft's row, upload marker and the store's copies of it, and records the deletion of
// its server copies, on the writer inside the caller's transaction.
StoreResult<DraftDeletion> delete_draft_rows(sqlite::Connection& conn, const DraftRecord& draft) {
  DraftDeletion out;
  std::optional<std::string> message_id;
  if (!draft.doc.message_id.empty()) message_id = draft.doc.message_id;
  // Without the Message-ID nothing proves which message a UID names: no deletion is recorded.
  if (draft.server_uid && message_id) {
    if (auto path = TRY(drafts_mailbox_path(conn, draft.account_id))) {
      const ServerDelete pending{draft.account_id, *path, *draft.server_uid, message_id};
      auto put = TRY(conn.cached(kUpsertKv));
      put.bind(1, server_delete_key(draft.account_id, *draft.server_uid)).bind(2, serialize_server_delete(pending));
      TRY(put.run());
    }
  }
  if (message_id) {
    const HeldCopies held =
        TRY(forget_held_copies(conn, draft.account_id, *message_id, TRY(other_drafts_uids(conn, draft))));
    for (const HeldCopy& copy : held.copies) {
      // The uploaded copy's record above stands: the key names only the account and the UID.
      auto put = TRY(conn.cached("INSERT OR IGNORE INTO kv (key, value) VALUES (?1, ?2)"));
      const ServerDelete pending{draft.account_id, copy.mailbox_path, copy.uid, message_id};
      put.bind(1, server_delete_key(draft.account_id, copy.uid)).bind(2, serialize_server_delete(pending));
      TRY(put.run());
    }
    out.threads = held.threads;
    // Copies asked with no answer seen are looked for, and deleted, by the next pass.
    TRY(hasten_asked_copies_on(conn, draft.account_id, bare_message_id(*message_id)));
  }
  auto del = TRY(conn.cached("DELETE FROM drafts WHERE id = ?1"));
  del.bind(1, draft.id);
  TRY(del.run());
  out.deleted = conn.changes() > 0;
  auto marker = TRY(conn.cached("DELETE FROM kv WHERE key = ?1"));
  marker.bind(1, draft_uploaded_key(draft.id));
  TRY(marker.run());
  return out;
}

StoreResult<void> upsert_draft(sqlite::Connection& conn, std::string_view id, std::string_view account_id,
                               const std::optional<std::string>& thread_id, std::string_view json,
                               std::int64_t now_ms) {
  auto st = TRY(conn.cached(kUpsertDraft));
  st.bind(1, id).bind(2, account_id).bind(3, thread_id).bind(4, json).bind(5, now_ms);
  TRY(st.run());
  return {};
}

// The Message-ID stored with the draft, if its row exists, reads and carries one.
StoreResult<std::optional<std::string>> stored_message_id(MailStore& store, std::string_view id) {
  auto conn = store.read();
  auto st = TRY(conn->cached("SELECT json FROM drafts WHERE id = ?1"));
  st.bind(1, id);
  if (!TRY(st.step())) return std::optional<std::string>{};
  auto json = st.get_text(0);
  if (!json) return std::optional<std::string>{};  // a damaged row is passed over
  auto doc = read_draft_json(*json);
  if (!doc || doc->message_id.empty()) return std::optional<std::string>{};
  return std::optional<std::string>(doc->message_id);
}

// A domain that can stand inside "<…>" of a header: no controls (CR/LF above all), no white space,
// no angle brackets.
bool usable_domain(std::string_view domain) {
  if (domain.empty()) return false;
  for (unsigned char c : domain) {
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>') return false;
  }
  return true;
}

// Every row of the selection in its order, each read or named unreadable.
StoreResult<std::vector<std::variant<DraftRecord, UnreadableDraft>>> read_drafts(MailStore& store, DraftFilter filter,
                                                                                 std::string_view value) {
  std::vector<RawDraftRow> rows;
  {
    auto conn = store.read();
    const std::string sql = fmt::format("{}{}{}", kQueryDraftsHead, filter_sql(filter), kQueryDraftsTail);
    auto st = TRY(conn->cached(sql));
    st.bind(1, value);
    while (TRY(st.step())) {
      RawDraftRow row;
      row.id = TRY(st.get_text(0));
      row.account_id = TRY(st.get_text(1));
      row.thread_id = TRY(st.get_opt_text(2));
      row.json = TRY(st.get_text(3));
      row.updated_at_ms = TRY(st.get_int64(4));
      row.server_uid = TRY(st.get_opt_int64(5));
      row.queued = TRY(st.get_int64(6)) != 0;
      if (const std::int64_t refusals = TRY(st.get_int64(7)); refusals > 0)
        row.copy_refused = CopyRefusal{refusals, TRY(st.get_opt_text(8)).value_or(""),
                                       TRY(st.get_opt_int64(9)).value_or(0)};
      rows.push_back(std::move(row));
    }
  }
  std::vector<std::variant<DraftRecord, UnreadableDraft>> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto doc = read_draft_json(row.json);
    if (!doc) {
      out.emplace_back(UnreadableDraft{std::move(row.id), std::move(row.account_id), std::move(row.thread_id),
                                       row.updated_at_ms, row.server_uid, row.queued, std::move(doc.error())});
      continue;
    }
    out.emplace_back(DraftRecord{std::move(row.id), std::move(row.account_id), std::move(row.thread_id),
                                 std::move(*doc), row.updated_at_ms, row.server_uid, row.queued,
                                 std::move(row.copy_refused)});
  }
  return out;
}

}  // namespace

std::string server_delete_key(std::string_view account_id, std::int64_t uid) {
  return fmt::format("{}{}:{}", kv_keys::kDraftServerDelete, account_id, uid);
}

std::string draft_uploaded_key(std::string_view draft_id) {
  return fmt::format("{}{}", kv_keys::kDraftUploaded, draft_id);
}

std::string generate_message_id(std::string_view from_addr) {
  std::string_view domain;
  if (const auto at = from_addr.find('@'); at != std::string_view::npos) {
    domain = trim_unicode_whitespace(from_addr.substr(at + 1));
  }
  if (!usable_domain(domain)) domain = kGeneratedMessageIdDomain;
  return fmt::format("<{}@{}>", new_id(), domain);
}

DraftRecord unreadable_draft_record(const UnreadableDraft& draft) {
  DraftRecord out{draft.id, draft.account_id, draft.thread_id, {}, draft.updated_at_ms, draft.server_uid, draft.queued};
  out.doc.subject = kUnreadableDraftSubject;
  out.doc.last_error = draft.error;
  return out;
}

StoreResult<DraftScan> scan_drafts(MailStore& store, DraftFilter filter, std::string_view value) {
  DraftScan out;
  for (auto& draft : TRY(read_drafts(store, filter, value))) {
    if (auto* readable = std::get_if<DraftRecord>(&draft)) out.drafts.push_back(std::move(*readable));
    else out.unreadable.push_back(std::move(std::get<UnreadableDraft>(draft)));
  }
  return out;
}

StoreResult<std::vector<DraftRecord>> list_shown_drafts(MailStore& store, DraftFilter filter, std::string_view value) {
  std::vector<DraftRecord> out;
  for (auto& draft : TRY(read_drafts(store, filter, value))) {
    if (auto* readable = std::get_if<DraftRecord>(&draft)) out.push_back(std::move(*readable));
    else out.push_back(unreadable_draft_record(std::get<UnreadableDraft>(draft)));
  }
  return out;
}

StoreResult<std::vector<DraftRecord>> query_drafts(MailStore& store, DraftFilter filter, std::string_view value) {
  auto scan = TRY(scan_drafts(store, filter, value));
  if (!scan.unreadable.empty()) {
    const auto& bad = scan.unreadable.front();
    return std::unexpected(mail_error_msg(fmt::format("corrupt draft {}: {}", bad.id, bad.error)));
  }
  return std::move(scan.drafts);
}

StoreResult<std::optional<DraftRecord>> load_draft(MailStore& store, std::string_view draft_id) {
  auto rows = TRY(query_drafts(store, DraftFilter::Id, draft_id));
  if (rows.empty()) return std::optional<DraftRecord>{};
  return std::optional<DraftRecord>(std::move(rows.front()));
}

StoreResult<std::string> save_draft(MailStore& store, const std::optional<std::string>& draft_id,
                                    std::string_view account_id, const std::optional<std::string>& thread_id,
                                    DraftDoc doc, std::int64_t now_ms) {
  if (!TRY(account_exists(store, account_id))) {
    return std::unexpected(mail_error_msg(fmt::format("unknown account {}", account_id)));
  }
  const std::string id = draft_id ? *draft_id : new_id();

  // A draft saved under another account moves there. The old row goes and the new one comes in
  // one transaction, so a failed insert cannot lose the draft.
  std::optional<DraftRecord> moving;
  if (auto existing = TRY(load_draft(store, id)); existing && existing->account_id != account_id) {
    if (existing->queued) return std::unexpected(mail_error_msg(kDraftIsSending));
    moving = std::move(existing);
  }

  if (trim_unicode_whitespace(doc.message_id).empty()) {
    // A moved draft starts over under its new account with a Message-ID of its own.
    std::optional<std::string> kept;
    if (!moving) kept = TRY(stored_message_id(store, id));
    doc.message_id = kept ? std::move(*kept) : generate_message_id(doc.from_addr);
  }
  const std::string json = serialize_draft_doc(doc);

  auto conn = store.write();
  if (!moving) {
    TRY(upsert_draft(*conn, id, account_id, thread_id, json, now_ms));
    return id;
  }
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  // Queued since it was loaded: the move must not pull the draft from under its send.
  auto queued = TRY(conn->cached("SELECT EXISTS (SELECT 1 FROM outbox WHERE draft_id = ?1)"));
  queued.bind(1, id);
  if (TRY(queued.step()) && queued.int64(0) != 0) return std::unexpected(mail_error_msg(kDraftIsSending));
  queued.reset();
  TRY(delete_draft_rows(*conn, *moving));
  TRY(upsert_draft(*conn, id, account_id, thread_id, json, now_ms));
  TRY(tx.commit());
  return id;
}

StoreResult<DraftDeletion> delete_draft(MailStore& store, const DraftRecord& draft) {
  auto conn = store.write();
  // One transaction: a recorded server deletion never outlives a failed row delete (which would
  // remove the copy of a draft that still exists), and the conversation loses the copy with it.
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  auto out = TRY(delete_draft_rows(*conn, draft));
  TRY(tx.commit());
  return out;
}

StoreResult<DraftDeletion> delete_draft_by_id(MailStore& store, std::string_view draft_id) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  auto out = TRY(delete_draft_on(*conn, draft_id));
  TRY(tx.commit());
  return out;
}

StoreResult<DraftDeletion> delete_draft_on(sqlite::Connection& conn, std::string_view draft_id) {
  DraftRecord draft;
  {
    auto st = TRY(conn.cached("SELECT account_id, json, server_uid FROM drafts WHERE id = ?1"));
    st.bind(1, draft_id);
    if (!TRY(st.step())) return DraftDeletion{};
    draft.id = std::string(draft_id);
    draft.account_id = TRY(st.get_text(0));
    // A document that does not read leaves the record empty: no Message-ID, so no copy is touched.
    if (auto doc = read_draft_json(TRY(st.get_text(1)))) draft.doc = std::move(*doc);
    draft.server_uid = TRY(st.get_opt_int64(2));
  }
  return delete_draft_rows(conn, draft);
}

void emit_draft_changed(MailHostState& host, std::string_view draft_id) {
  if (!host.events) return;
  host.events->send(DraftChangedEvent{std::string(draft_id), std::nullopt});
}

}  // namespace tevra
