#include "mail/sync/cursor_store.h"

#include <set>
#include <string>
#include <utility>

#include "mail/flags.h"
#include "mail/store/kv.h"
#include "mail/store/thread_views.h"

namespace tevra {

StoreResult<std::optional<MailboxCursor>> load_mailbox_cursor(MailStore& store, std::string_view mailbox_id) {
  auto conn = store.read();
  auto st = TRY(conn->cached(
      "SELECT uidvalidity, uidnext, highestmodseq, floor_uid, backfill_state\n"
      "FROM mailboxes WHERE id = ?1"));
  st.bind(1, mailbox_id);
  if (!TRY(st.step())) return std::optional<MailboxCursor>{};
  MailboxCursor c;
  c.uidvalidity = TRY(st.get_opt_int64(0));
  c.uidnext = TRY(st.get_opt_int64(1));
  c.highestmodseq = TRY(st.get_opt_int64(2));
  c.floor_uid = TRY(st.get_opt_int64(3));
  c.backfill_state = TRY(st.get_opt_text(4));
  return std::optional<MailboxCursor>(std::move(c));
}

StoreResult<void> save_mailbox_cursor(MailStore& store, std::string_view mailbox_id, const SelectInfo& select,
                                      std::optional<std::uint32_t> floor_uid, bool backfill_pending,
                                      std::optional<std::int64_t> window_depth_days) {
  auto conn = store.write();
  auto st = TRY(conn->cached(
      "UPDATE mailboxes SET uidvalidity = ?2, uidnext = ?3, highestmodseq = ?4, floor_uid = ?5,\n"
      // Only a wider window undoes "done" (as history_window_grows): all of a wider one holds a
      // narrower one. NULL is the whole history.
      "backfill_state = CASE WHEN ?6 = 'done' AND ?7 IS NOT NULL AND\n"
      "  COALESCE((SELECT a.history_depth_days FROM accounts a WHERE a.id = mailboxes.account_id) > ?7, 1)\n"
      "  THEN 'pending' ELSE ?6 END\n"
      "WHERE id = ?1"));
  st.bind(1, mailbox_id).bind(2, select.uid_validity).bind(3, select.uid_next);
  // MODSEQ values are 63-bit by definition, so the signed column holds them.
  if (select.highest_modseq) st.bind(4, static_cast<std::int64_t>(*select.highest_modseq));
  else st.bind_null(4);
  st.bind(5, floor_uid).bind(6, backfill_pending ? "pending" : "done").bind(7, window_depth_days);
  TRY(st.run());
  return {};
}

StoreResult<void> reopen_backfill(sqlite::Connection& conn, std::string_view account_id) {
  auto st = TRY(conn.cached("UPDATE mailboxes SET backfill_state = 'pending' WHERE account_id = ?1 AND backfill_state = 'done'"));
  TRY(st.bind(1, account_id).run());
  return {};
}

namespace {

using MessageThread = std::pair<std::int64_t, std::string>;

}  // namespace

namespace {

StoreResult<bool> has_membership(sqlite::Connection& conn, std::int64_t message_id) {
  auto count = TRY(conn.cached("SELECT EXISTS (SELECT 1 FROM message_mailboxes WHERE message_id = ?1)"));
  count.bind(1, message_id);
  TRY(count.step());
  return TRY(count.get_int64(0)) != 0;
}

StoreResult<void> delete_message(sqlite::Connection& conn, std::int64_t message_id) {
  auto fts = TRY(conn.cached("DELETE FROM messages_fts WHERE rowid = ?1"));
  TRY(fts.bind(1, message_id).run());
  auto msg = TRY(conn.cached("DELETE FROM messages WHERE id = ?1"));
  TRY(msg.bind(1, message_id).run());
  return {};
}

// The messages that the undo image of an unsettled operation (waiting, running or failed) files in a
// mailbox the store has, other than `emptied`: its discard or undo would put them back there. Read
// from the image as the operations write it; an image that isn't JSON holds nothing (json_each would
// fail the statement, and with it the sync, on the first one).
StoreResult<std::set<std::int64_t>> held_by_operations(sqlite::Connection& conn,
                                                       std::optional<std::string_view> emptied) {
  auto st = TRY(conn.cached(
      "SELECT DISTINCT json_extract(mm.value, '$[2]') FROM ops o,\n"
      "json_each(CASE WHEN json_valid(o.undo_json) THEN o.undo_json ELSE '{}' END, '$.threads') t,\n"
      "json_each(CASE t.type WHEN 'object' THEN t.value ELSE '{}' END, '$.memberships') mm\n"
      "WHERE o.state != 'done' AND mm.type = 'array'\n"
      "AND EXISTS (SELECT 1 FROM mailboxes mb WHERE mb.id IS NOT ?1\n"
      "  AND mb.id = json_extract(CASE mm.type WHEN 'array' THEN mm.value ELSE '[]' END, '$[0]'))"));
  if (emptied) st.bind(1, *emptied);
  else st.bind_null(1);
  std::set<std::int64_t> held;
  while (TRY(st.step()))
    if (auto id = TRY(st.get_opt_int64(0))) held.insert(*id);
  return held;
}

}  // namespace

StoreResult<void> delete_orphan_message(sqlite::Connection& conn, std::int64_t message_id) {
  if (TRY(has_membership(conn, message_id))) return {};
  return delete_message(conn, message_id);
}

StoreResult<void> settle_orphan_messages(sqlite::Connection& conn, const std::vector<std::int64_t>& message_ids,
                                         std::optional<std::string_view> emptied) {
  std::optional<std::set<std::int64_t>> held;  // read at the first orphan: most calls have none
  for (const std::int64_t message : message_ids) {
    if (TRY(has_membership(conn, message))) continue;
    if (!held) held = TRY(held_by_operations(conn, emptied));
    if (!held->contains(message)) {
      TRY(delete_message(conn, message));
      continue;
    }
    // Hidden wherever deleted messages are; the image's flags or a fetch of the server's copy show it again.
    auto hide = TRY(conn.cached("UPDATE messages SET flags = flags | ?2 WHERE id = ?1"));
    TRY(hide.bind(1, message).bind(2, static_cast<std::int64_t>(kFlagDeleted)).run());
  }
  return {};
}

// The messages a mailbox holds, with their threads, before its rows go.
static StoreResult<std::vector<MessageThread>> messages_in_mailbox(sqlite::Connection& conn,
                                                                   std::string_view mailbox_id) {
  std::vector<MessageThread> held;
  auto st = TRY(conn.cached(
      "SELECT mm.message_id, m.thread_id FROM message_mailboxes mm\n"
      "JOIN messages m ON m.id = mm.message_id WHERE mm.mailbox_id = ?1"));
  st.bind(1, mailbox_id);
  while (TRY(st.step())) held.emplace_back(TRY(st.get_int64(0)), TRY(st.get_text(1)));
  return held;
}

StoreResult<void> reset_mailbox(MailStore& store, std::string_view mailbox_id, std::uint32_t new_uidvalidity) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  const std::vector<MessageThread> held = TRY(messages_in_mailbox(*conn, mailbox_id));
  // The UIDs kept as withheld, or to be asked for their flags again, are void too.
  for (const char* sql : {"DELETE FROM message_mailboxes WHERE mailbox_id = ?1",
                          "DELETE FROM withheld_ranges WHERE mailbox_id = ?1"}) {
    auto del = TRY(conn->cached(sql));
    TRY(del.bind(1, mailbox_id).run());
  }
  // So are those of header fetches that ended a session.
  for (const std::string_view prefix : {kv_keys::kFlagRecheck, kv_keys::kHeaderBreaks}) {
    auto del = TRY(conn->cached("DELETE FROM kv WHERE key = ?1"));
    TRY(del.bind(1, std::string(prefix) + std::string(mailbox_id)).run());
  }
  std::set<std::string> threads;
  std::vector<std::int64_t> messages;
  for (const auto& [message, thread] : held) {
    messages.push_back(message);
    threads.insert(thread);
  }
  // The mailbox's old UIDs are void: an image filing a message there can't bring it back.
  TRY(settle_orphan_messages(*conn, messages, mailbox_id));
  {
    auto st = TRY(conn->cached(
        "UPDATE mailboxes SET uidvalidity = ?2, uidnext = NULL, highestmodseq = NULL,\n"
        "floor_uid = NULL, backfill_state = NULL WHERE id = ?1"));
    TRY(st.bind(1, mailbox_id).bind(2, new_uidvalidity).run());
  }
  for (const auto& t : threads) TRY(rebuild_thread_views(*conn, t));
  TRY(tx.commit());
  return {};
}

StoreResult<void> drop_mailbox(MailStore& store, std::string_view mailbox_id) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  const std::vector<MessageThread> held = TRY(messages_in_mailbox(*conn, mailbox_id));
  for (const char* sql : {"DELETE FROM message_mailboxes WHERE mailbox_id = ?1",
                          "DELETE FROM thread_views WHERE mailbox_id = ?1", "DELETE FROM mailboxes WHERE id = ?1"}) {
    auto del = TRY(conn->cached(sql));
    TRY(del.bind(1, mailbox_id).run());
  }
  // The UIDs kept to be asked for their flags again, those of its header fetches that ended a session,
  // and the floor of its copies, go with the folder.
  for (const std::string_view prefix : {kv_keys::kFlagRecheck, kv_keys::kHeaderBreaks, kv_keys::kPlaceholderCopiesFrom}) {
    auto del = TRY(conn->cached("DELETE FROM kv WHERE key = ?1"));
    TRY(del.bind(1, std::string(prefix) + std::string(mailbox_id)).run());
  }
  std::set<std::string> threads;
  std::vector<std::int64_t> messages;
  for (const auto& [message, thread] : held) {
    messages.push_back(message);
    threads.insert(thread);
  }
  // A message that only this folder held stays while an operation can still put it back where it came from.
  TRY(settle_orphan_messages(*conn, messages, mailbox_id));
  // The threads' other rows lose the gone folder's messages from their counts, dates and snippets.
  for (const auto& t : threads) TRY(rebuild_thread_views(*conn, t));
  TRY(tx.commit());
  return {};
}

StoreResult<void> forget_uids(MailStore& store, std::string_view mailbox_id, const std::vector<std::uint32_t>& uids) {
  if (uids.empty()) return {};
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  std::set<std::string> threads;
  std::vector<std::int64_t> messages;
  for (const std::uint32_t uid : uids) {
    std::optional<MessageThread> found;
    {
      auto look = TRY(conn->cached(
          "SELECT mm.message_id, m.thread_id FROM message_mailboxes mm\n"
          "JOIN messages m ON m.id = mm.message_id WHERE mm.mailbox_id = ?1 AND mm.uid = ?2"));
      look.bind(1, mailbox_id).bind(2, uid);
      if (TRY(look.step())) found.emplace(TRY(look.get_int64(0)), TRY(look.get_text(1)));
    }
    if (!found) continue;
    {
      auto del = TRY(conn->cached("DELETE FROM message_mailboxes WHERE mailbox_id = ?1 AND uid = ?2"));
      TRY(del.bind(1, mailbox_id).bind(2, uid).run());
    }
    messages.push_back(found->first);
    threads.insert(std::move(found->second));
  }
  TRY(settle_orphan_messages(*conn, messages, mailbox_id));
  for (const auto& t : threads) TRY(rebuild_thread_views(*conn, t));
  TRY(tx.commit());
  return {};
}

StoreResult<void> save_last_synced(MailStore& store, std::string_view account_id, std::int64_t last_synced_ms,
                                   std::optional<bool> push) {
  auto conn = store.write();
  auto st = TRY(conn->cached("UPDATE accounts SET last_synced_ms = ?2, push = COALESCE(?3, push) WHERE id = ?1"));
  st.bind(1, account_id).bind(2, last_synced_ms);
  if (push) st.bind(3, *push);
  else st.bind_null(3);
  TRY(st.run());
  return {};
}

}  // namespace tevra
