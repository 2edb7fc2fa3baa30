/*
 * Keeps the unanswered draft-copy asks as JSON text in the kv table and moves each record through
 * its life. note_copy_asked creates or extends a record, settle_asks and note_copies_looked take
 * open asks off it and erase it when none is left, and hasten_asked_copies_on makes it due at
 * once. Each change reads the whole record, alters it and writes it back, so both halves belong in
 * one write transaction: functions ending in _on run in the caller's, the others begin and commit
 * their own.
 */
#include "mail/drafts/asked_copies.h"

#include <algorithm>

#include "mail/store/kv.h"
#include "util/json.h"
#include "util/json_read.h"

namespace tevra {

namespace {

std::optional<std::string> text_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> number_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// Empty for two cases: no row under the key, and a row whose text does not parse. Callers that go
// on to write see no difference, so note_copy_asked replaces an unreadable row with a new record.
StoreResult<std::optional<AskedCopies>> read_on(sqlite::Connection& conn, const std::string& key) {
  auto st = TRY(conn.cached("SELECT value FROM kv WHERE key = ?1"));
  st.bind(1, key);
  if (!TRY(st.step())) return std::optional<AskedCopies>{};
  // Parsed before the reset, since SQLite keeps a column's text only until the statement is
  // stepped or reset. The reset ends a SELECT that was stepped once and not run to its end.
  auto out = parse_asked_copies(TRY(st.get_text(0)));
  st.reset();
  return out;
}

StoreResult<void> write_on(sqlite::Connection& conn, const AskedCopies& record) {
  auto st = TRY(conn.cached(
      "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  // The key is built from the record's own ids, so a record is stored under the same key its
  // fields name.
  st.bind(1, asked_copies_key(record.account_id, record.message_id)).bind(2, serialize_asked_copies(record));
  TRY(st.run());
  return {};
}

StoreResult<void> erase_on(sqlite::Connection& conn, const std::string& key) {
  auto st = TRY(conn.cached("DELETE FROM kv WHERE key = ?1"));
  st.bind(1, key);
  TRY(st.run());
  return {};
}

}  // namespace

// Takes off whole runs, not one pair: doubled brackets or spaces between them go too, while those
// inside the id stay. Text made of nothing else comes out empty, and parse_asked_copies refuses a
// record with an empty message_id.
std::string bare_message_id(std::string_view id) {
  while (!id.empty() && (id.front() == ' ' || id.front() == '<')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == ' ' || id.back() == '>')) id.remove_suffix(1);
  return std::string(id);
}

std::string asked_copies_key(std::string_view account_id, std::string_view message_id) {
  return std::string(kv_keys::kDraftAsked) + std::string(account_id) + ":" + std::string(message_id);
}

// These names are what parse_asked_copies looks up; it requires all nine, so a name changed on one
// side alone makes every stored record unreadable.
std::string serialize_asked_copies(const AskedCopies& record) {
  Json out = Json::object();
  out["account_id"] = record.account_id;
  out["message_id"] = record.message_id;
  out["mailbox_path"] = record.mailbox_path;
  out["draft_id"] = record.draft_id;
  out["versions"] = Json(record.versions);
  out["open"] = record.open;
  out["asked_at"] = record.asked_at_ms;
  out["looks"] = record.looks;
  out["look_due"] = record.look_due_ms;
  return json_text(out);
}

std::optional<AskedCopies> parse_asked_copies(std::string_view text) {
  auto j = parse_json(text);
  if (!j || !j->is_object()) return std::nullopt;
  AskedCopies r;
  auto account = text_of(*j, "account_id");
  auto message_id = text_of(*j, "message_id");
  auto path = text_of(*j, "mailbox_path");
  auto draft = text_of(*j, "draft_id");
  auto open = number_of(*j, "open");
  auto asked_at = number_of(*j, "asked_at");
  auto looks = number_of(*j, "looks");
  auto due = number_of(*j, "look_due");
  const auto versions = j->find("versions");
  if (!account || !message_id || message_id->empty() || !path || !draft || !open || !asked_at || !looks || !due ||
      versions == j->end() || !versions->is_array())
    return std::nullopt;
  for (const Json& v : *versions) {
    if (!v.is_number_integer()) return std::nullopt;
    // The set drops repeats: versions 3 and 3 read as one, and only_of(3) still holds.
    r.versions.insert(v.get<std::int64_t>());
  }
  r.account_id = std::move(*account);
  r.message_id = std::move(*message_id);
  r.mailbox_path = std::move(*path);
  r.draft_id = std::move(*draft);
  r.open = *open;
  r.asked_at_ms = *asked_at;
  r.looks = *looks;
  r.look_due_ms = *due;
  return r;
}

StoreResult<std::optional<AskedCopies>> load_asked_copies(MailStore& store, std::string_view account_id,
                                                         std::string_view message_id) {
  auto conn = store.read();
  return read_on(*conn, asked_copies_key(account_id, message_id));
}

StoreResult<AskedScan> scan_asked_copies(MailStore& store, std::string_view account_id) {
  // Must match the front of asked_copies_key, as full keys are put together again from it below.
  const std::string prefix = std::string(kv_keys::kDraftAsked) + std::string(account_id) + ":";
  AskedScan out;
  for (const auto& [rest, value] : TRY(kv_prefix_scan(store, prefix))) {
    auto record = parse_asked_copies(value);
    // An unreadable value has no account to compare, so its key is reported on the prefix match
    // alone.
    if (!record) out.unreadable.push_back(prefix + rest);
    // The key's account part could also begin another account's id: the record names its own.
    else if (record->account_id == account_id) out.records.push_back(std::move(*record));
  }
  return out;
}

StoreResult<void> note_copy_asked(MailStore& store, std::string_view account_id, std::string_view message_id,
                                  std::string_view mailbox_path, std::string_view draft_id, std::int64_t version,
                                  std::int64_t now_ms, const CopyRetryDelays& delays) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  AskedCopies record = TRY(read_on(*conn, asked_copies_key(account_id, message_id)))
                           .value_or(AskedCopies{std::string(account_id), std::string(message_id)});
  record.mailbox_path = mailbox_path;
  record.draft_id = draft_id;
  // Versions are added here and not taken out when an ask is settled. After asks for versions 3
  // and 4, only_of(4) stays false until the record is erased, because a copy found could be of
  // either.
  record.versions.insert(version);
  ++record.open;
  record.asked_at_ms = now_ms;
  // A new ask starts the pace again, however many looks came before: with the default delays the
  // first look is due 15,000 ms from now.
  record.looks = 0;
  record.look_due_ms = now_ms + delays.after(1);
  TRY(write_on(*conn, record));
  TRY(tx.commit());
  return {};
}

StoreResult<void> settle_asks_on(sqlite::Connection& conn, std::string_view account_id, std::string_view message_id,
                                 std::int64_t answered) {
  // Nothing answered means nothing to write, and a negative count would add open asks instead of
  // removing them.
  if (answered <= 0) return {};
  const std::string key = asked_copies_key(account_id, message_id);
  auto record = TRY(read_on(conn, key));
  if (!record) return {};
  record->open -= answered;
  // Zero or below erases, so more answers than open asks (2 open, 3 answered) ends the record too.
  if (record->open <= 0) return erase_on(conn, key);
  return write_on(conn, *record);
}

StoreResult<void> settle_asks(MailStore& store, std::string_view account_id, std::string_view message_id,
                              std::int64_t answered) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  TRY(settle_asks_on(*conn, account_id, message_id, answered));
  TRY(tx.commit());
  return {};
}

StoreResult<void> note_copies_looked(MailStore& store, std::string_view account_id, std::string_view message_id,
                                     std::int64_t found, std::int64_t now_ms, const CopyRetryDelays& delays) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  const std::string key = asked_copies_key(account_id, message_id);
  if (auto record = TRY(read_on(*conn, key))) {
    record->open -= std::max<std::int64_t>(found, 0);
    // The window runs from the last ask, not from the last look, so looking alone never extends
    // it.
    if (record->open <= 0 || now_ms - record->asked_at_ms >= kAskedCopyWindowMs) {
      TRY(erase_on(*conn, key));
    } else {
      ++record->looks;
      // after(1) was used up by note_copy_asked, hence the + 1: with the default delays the first
      // look that leaves asks open sets a wait of 30,000 ms, the second 60,000.
      record->look_due_ms = now_ms + delays.after(record->looks + 1);
      TRY(write_on(*conn, *record));
    }
  }
  TRY(tx.commit());
  return {};
}

StoreResult<void> hasten_asked_copies_on(sqlite::Connection& conn, std::string_view account_id,
                                         std::string_view message_id) {
  auto record = TRY(read_on(conn, asked_copies_key(account_id, message_id)));
  if (!record) return {};
  // Zero lies before any current time. The looks count and asked_at_ms stay, so if asks are still
  // open after that look, the waits go on growing from where they were.
  record->look_due_ms = 0;
  return write_on(conn, *record);
}

}  // namespace tevra
