#include "mail/sync/placeholders.h"

#include <charconv>

#include "mail/store/kv.h"
#include "mail/store/thread_views.h"
#include "mail/sync/cursor_store.h"

namespace tevra {

namespace {

// Placeholders of mailbox ?1 whose message no unsettled operation moves there. An operation's
// arguments that aren't JSON move nothing (json_each would fail the statement, and the sync with it).
constexpr const char* kSettled =
    "SELECT mm.message_id FROM message_mailboxes mm WHERE mm.mailbox_id = ?1 AND mm.uid <= 0\n"
    "AND NOT EXISTS (SELECT 1 FROM ops o,\n"
    "  json_each(CASE WHEN json_valid(o.args_json) THEN o.args_json ELSE '{}' END, '$.effect.moved') mv\n"
    "  WHERE o.state != 'done' AND mv.value = mm.message_id\n"
    "  AND json_extract(CASE WHEN json_valid(o.args_json) THEN o.args_json ELSE '{}' END, '$.effect.add_to') = ?1)";

// The kv key of a mailbox's copy floor.
std::string floor_key(std::string_view mailbox_id) {
  return std::string(kv_keys::kPlaceholderCopiesFrom) + std::string(mailbox_id);
}

StoreResult<std::optional<std::uint32_t>> stored_floor(MailStore& store, std::string_view mailbox_id) {
  const std::optional<std::string> stored = TRY(kv_get(store, floor_key(mailbox_id)));
  if (!stored) return std::optional<std::uint32_t>{};
  std::uint32_t uid = 0;
  const char* end = stored->data() + stored->size();
  const auto [at, ec] = std::from_chars(stored->data(), end, uid);
  // A value that can't be read bounds nothing: any UID may be a copy.
  if (ec != std::errc{} || at != end || uid == 0) return std::optional<std::uint32_t>(1);
  return std::optional<std::uint32_t>(uid);
}

}  // namespace

StoreResult<std::optional<std::uint32_t>> note_copy_floor(MailStore& store, std::string_view mailbox_id,
                                                          std::optional<std::uint32_t> uidnext_before) {
  bool any = false;
  {
    auto conn = store.read();
    auto st = TRY(conn->cached("SELECT EXISTS(SELECT 1 FROM message_mailboxes WHERE mailbox_id = ?1 AND uid <= 0)"));
    st.bind(1, mailbox_id);
    any = TRY(st.step()) && TRY(st.get_int64(0)) != 0;
  }
  const std::optional<std::uint32_t> kept = TRY(stored_floor(store, mailbox_id));
  if (!any) {
    if (kept) TRY(kv_delete(store, floor_key(mailbox_id)));
    return std::optional<std::uint32_t>{};
  }
  if (kept && uidnext_before) return kept;
  // A first pass (a new folder, or one whose UIDVALIDITY changed) knows no UIDNEXT from before.
  const std::uint32_t floor = uidnext_before && *uidnext_before > 0 ? *uidnext_before : 1;
  TRY(kv_put(store, floor_key(mailbox_id), std::to_string(floor)));
  return std::optional<std::uint32_t>(floor);
}

StoreResult<std::uint32_t> copy_floor(MailStore& store, std::string_view mailbox_id) {
  return TRY(stored_floor(store, mailbox_id)).value_or(1);
}

StoreResult<std::vector<std::int64_t>> settled_placeholders(MailStore& store, std::string_view mailbox_id) {
  auto conn = store.read();
  auto st = TRY(conn->cached(std::string(kSettled) + " ORDER BY mm.message_id"));
  st.bind(1, mailbox_id);
  std::vector<std::int64_t> out;
  while (TRY(st.step())) out.push_back(TRY(st.get_int64(0)));
  return out;
}

StoreResult<std::set<std::string>> drop_placeholders(MailStore& store, std::string_view mailbox_id,
                                                     const std::vector<std::int64_t>& message_ids) {
  std::set<std::string> threads;
  if (message_ids.empty()) return threads;
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  // Read again inside the transaction: a move waiting since the pass began keeps its placeholder.
  std::set<std::int64_t> settled;
  {
    auto st = TRY(conn->cached(kSettled));
    st.bind(1, mailbox_id);
    while (TRY(st.step())) settled.insert(TRY(st.get_int64(0)));
  }
  std::vector<std::int64_t> dropped;
  for (const std::int64_t message : message_ids) {
    if (!settled.contains(message)) continue;
    {
      auto look = TRY(conn->cached("SELECT thread_id FROM messages WHERE id = ?1"));
      look.bind(1, message);
      if (TRY(look.step())) threads.insert(TRY(look.get_text(0)));
    }
    auto del = TRY(conn->cached("DELETE FROM message_mailboxes WHERE mailbox_id = ?1 AND message_id = ?2 AND uid <= 0"));
    TRY(del.bind(1, mailbox_id).bind(2, message).run());
    dropped.push_back(message);
  }
  TRY(settle_orphan_messages(*conn, dropped, mailbox_id));
  TRY(rebuild_thread_views(*conn, threads));
  TRY(tx.commit());
  return threads;
}

}  // namespace tevra
