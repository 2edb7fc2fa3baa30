/*
 * Puts recorded threads back in two passes over the snapshot. The first rewrites flags and
 * memberships of the messages while gathering their ids, which then go to the orphan settling in
 * one call. The second restores or drops each thread row and rebuilds its views, so those are
 * built from settled messages.
 */
#include "mail/ops/restore.h"

#include "mail/store/thread_views.h"
#include "mail/sync/cursor_store.h"

namespace tevra::ops {

StoreResult<void> restore_snapshot(sqlite::Connection& conn, const Snapshot& threads) {
  std::vector<std::int64_t> messages;
  for (const auto& snap : threads) {
    for (const auto& m : snap.messages) {
      auto flags = TRY(conn.cached("UPDATE messages SET flags = ?2 WHERE id = ?1"));
      flags.bind(1, m.id).bind(2, static_cast<std::int64_t>(m.flags));
      TRY(flags.run());
      // Clearing first removes mailboxes the message entered after the image was taken; the
      // inserts below only add.
      auto clear = TRY(conn.cached("DELETE FROM message_mailboxes WHERE message_id = ?1"));
      clear.bind(1, m.id);
      TRY(clear.run());
      messages.push_back(m.id);
    }
    for (const auto& mm : snap.memberships) {
      // OR IGNORE does not cover foreign key violations, so the EXISTS tests do the skipping of
      // vanished rows.
      auto s = TRY(conn.cached(
          "INSERT OR IGNORE INTO message_mailboxes (mailbox_id, uid, message_id, modseq)\n"
          "SELECT ?1, ?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM messages WHERE id = ?3)\n"
          "AND EXISTS (SELECT 1 FROM mailboxes WHERE id = ?1)"));
      s.bind(1, mm.mailbox_id).bind(2, mm.uid).bind(3, mm.message_id).bind(4, mm.modseq);
      TRY(s.run());
    }
  }
  // A message the image can't file anywhere (its mailboxes gone) must not show with the image's
  // flags: it goes, or stays hidden while another operation can still put it back.
  TRY(settle_orphan_messages(conn, messages));
  for (const auto& snap : threads) {
    // No recorded state means the row is deleted, yet the views are still rebuilt for that id.
    if (!snap.state) {
      auto s = TRY(conn.cached("DELETE FROM threads WHERE id = ?1"));
      s.bind(1, snap.id);
      TRY(s.run());
    } else {
      auto s = TRY(conn.cached(
          "INSERT OR REPLACE INTO threads (id, account_id, pinned, muted, snoozed_until_ms)\n"
          "VALUES (?1, ?2, ?3, ?4, ?5)"));
      s.bind(1, snap.id).bind(2, snap.account_id).bind(3, snap.state->pinned).bind(4, snap.state->muted);
      s.bind(5, snap.state->snoozed_until_ms);
      TRY(s.run());
    }
    TRY(rebuild_thread_views(conn, snap.id));
  }
  return {};
}

}  // namespace tevra::ops
