#include "mail/sync/withheld_store.h"

#include <algorithm>
#include <optional>

namespace tevra {

StoreResult<WithheldNote> note_withheld(MailStore& store, std::string_view mailbox_id,
                                        const std::vector<std::uint32_t>& withheld, std::uint32_t new_from) {
  WithheldNote note;
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  {
    // From the withheld rows (a few) into the memberships' key, never the other way round.
    auto st = TRY(conn->cached(
        "DELETE FROM withheld_uids WHERE mailbox_id = ?1 AND EXISTS\n"
        "(SELECT 1 FROM message_mailboxes mm WHERE mm.mailbox_id = ?1 AND mm.uid = withheld_uids.uid)"));
    TRY(st.bind(1, mailbox_id).run());
    note.answered = static_cast<std::size_t>(conn->changes());
  }
  for (const std::uint32_t uid : withheld) {
    auto st = TRY(conn->cached(
        "INSERT OR IGNORE INTO withheld_uids (mailbox_id, uid, new_mail)\n"
        "SELECT ?1, ?2, ?3 WHERE NOT EXISTS (SELECT 1 FROM message_mailboxes WHERE mailbox_id = ?1 AND uid = ?2)"));
    TRY(st.bind(1, mailbox_id).bind(2, uid).bind(3, uid >= new_from).run());
    if (conn->changes() > 0) note.added.push_back(uid);
  }
  std::optional<std::int64_t> oldest_kept;
  {
    auto st = TRY(conn->cached(
        "SELECT uid FROM withheld_uids WHERE mailbox_id = ?1 ORDER BY uid DESC LIMIT 1 OFFSET ?2"));
    st.bind(1, mailbox_id).bind(2, static_cast<std::int64_t>(kWithheldPerMailbox - 1));
    if (TRY(st.step())) oldest_kept = TRY(st.get_int64(0));
  }
  if (oldest_kept) {
    auto st = TRY(conn->cached("DELETE FROM withheld_uids WHERE mailbox_id = ?1 AND uid < ?2"));
    TRY(st.bind(1, mailbox_id).bind(2, *oldest_kept).run());
    note.let_go = static_cast<std::size_t>(conn->changes());
  }
  {
    auto st = TRY(conn->cached("SELECT COUNT(*) FROM withheld_uids WHERE mailbox_id = ?1"));
    st.bind(1, mailbox_id);
    TRY(st.step());
    note.held = static_cast<std::size_t>(TRY(st.get_int64(0)));
  }
  TRY(tx.commit());
  std::sort(note.added.begin(), note.added.end());
  return note;
}

StoreResult<std::vector<WithheldUid>> load_withheld(MailStore& store, std::string_view mailbox_id) {
  auto conn = store.read();
  auto st = TRY(conn->cached("SELECT uid, new_mail FROM withheld_uids WHERE mailbox_id = ?1 ORDER BY uid"));
  st.bind(1, mailbox_id);
  std::vector<WithheldUid> out;
  while (TRY(st.step())) {
    const std::int64_t uid = TRY(st.get_int64(0));
    if (uid <= 0 || uid > 0xFFFFFFFFLL) continue;
    out.push_back({static_cast<std::uint32_t>(uid), TRY(st.get_int64(1)) != 0});
  }
  return out;
}

StoreResult<void> forget_withheld(MailStore& store, std::string_view mailbox_id, const std::vector<std::uint32_t>& uids) {
  if (uids.empty()) return {};
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  for (const std::uint32_t uid : uids) {
    auto st = TRY(conn->cached("DELETE FROM withheld_uids WHERE mailbox_id = ?1 AND uid = ?2"));
    TRY(st.bind(1, mailbox_id).bind(2, uid).run());
  }
  TRY(tx.commit());
  return {};
}

StoreResult<std::vector<std::string>> mailboxes_with_withheld(MailStore& store, std::string_view account_id) {
  auto conn = store.read();
  auto st = TRY(conn->cached(
      "SELECT DISTINCT w.mailbox_id FROM withheld_uids w JOIN mailboxes m ON m.id = w.mailbox_id\n"
      "WHERE m.account_id = ?1 ORDER BY w.mailbox_id"));
  st.bind(1, account_id);
  std::vector<std::string> out;
  while (TRY(st.step())) out.push_back(TRY(st.get_text(0)));
  return out;
}

}  // namespace tevra
