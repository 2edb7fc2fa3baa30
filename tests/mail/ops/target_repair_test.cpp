// Waiting operations after a sync: their targets filled in, their local image put
// back over what the sync wrote, and their plans moved to new UIDs after a reset.
#include <gtest/gtest.h>

#include "mail/ops/apply_op.h"
#include "mail/ops/target_repair.h"
#include "mail/ops/undo.h"
#include "support/mail_fixture.h"

namespace tevra::ops {
namespace {

// Puts waiting operations through the two repairs that follow a sync. Each test builds a fresh
// World, queues an operation with submit_op, then edits the ops, messages and membership tables by
// SQL to play the part of the server or the sync. Only after that does it call
// resolve_pending_op_targets or rebind_ops_after_reset, because the outcome depends on what the
// tables hold at that moment. Results are read back from the store and from the plan kept in
// args_json.
constexpr std::int64_t kNow = 1'800'000'000'000;

struct World {
  test::MailFixture fx;
  std::int64_t m1 = 0, m2 = 0;
  World() {
    fx.account("a");
    fx.mailbox("a", "INBOX", "inbox");
    fx.mailbox("a", "Archive", "archive");
    fx.mailbox("a", "Work", "custom");
    // Every mailbox starts at UIDVALIDITY 7, so a plan that later carries 9 must have taken it
    // after the reset.
    fx.exec("UPDATE mailboxes SET uidvalidity = 7");
    m1 = fx.message({.account = "a", .thread = "t1", .mailboxes = {"a|INBOX"}, .message_id = "<m1@x>"});
    m2 = fx.message({.account = "a", .thread = "t2", .mailboxes = {"a|INBOX"}, .message_id = "<m2@x>"});
  }
  // Gives back only the first row's id, so it suits requests that queue a single row.
  std::string apply(OpKind kind, const std::string& thread, std::optional<std::string> target = std::nullopt) {
    auto r = submit_op(fx.store(), OpRequest{std::nullopt, {thread}, std::move(target), false, kind}, kNow);
    EXPECT_TRUE(r) << r.error().text();
    return r->op_ids.front();
  }
  // Parses the stored text afresh on each call, so it shows what a repair has just written. The
  // row must hold a readable plan.
  Args plan(const std::string& id) {
    return *parse_args_json(fx.scalar_text("SELECT args_json FROM ops WHERE id = '" + id + "'"));
  }
  // State and error in one string: "pending:-" is a waiting row with no error.
  std::string row(const std::string& id) {
    return fx.scalar_text("SELECT state || ':' || COALESCE(last_error, '-') FROM ops WHERE id = '" + id + "'");
  }
};

TEST(TargetRepair, a_pending_mark_read_wins_over_the_flags_a_sync_wrote) {
  World w;
  w.apply(OpKind::MarkRead, "t1");
  w.fx.exec("UPDATE messages SET flags = 0 WHERE id = " + std::to_string(w.m1));  // the server still says unread
  ASSERT_TRUE(resolve_pending_op_targets(w.fx.store()));
  EXPECT_EQ(w.fx.scalar("SELECT flags FROM messages WHERE id = " + std::to_string(w.m1)), 1);
  // The thread's own count must agree with the restored flag.
  EXPECT_EQ(w.fx.scalar("SELECT unread_count FROM thread_views WHERE thread_id = 't1'"), 0);
}

TEST(TargetRepair, a_moved_copy_gets_its_uid_once_the_server_copy_is_stored) {
  World w;
  const std::string move = w.apply(OpKind::Move, "t1", "a|Work");
  // Undoing a waiting operation just removes its row; a done one has to be reversed by a new row,
  // which is what this test needs.
  w.fx.exec("UPDATE ops SET state = 'done' WHERE id = '" + move + "'");
  // Undo of the done move: a reverse step in Work, whose UID there is not known yet.
  auto undone = undo_op(w.fx.store(), w.plan(move).action, kNow + 20'000);
  ASSERT_TRUE(undone);
  ASSERT_EQ(undone->op_ids.size(), 1u);
  const std::string reverse = undone->op_ids.front();
  ASSERT_EQ(w.plan(reverse).steps.at(0).mailbox_id, "a|Work");
  ASSERT_FALSE(w.plan(reverse).steps.at(0).targets.at(0).uid);

  // A target that can't be filled in yet is no error: the call succeeds and leaves the plan
  // waiting.
  ASSERT_TRUE(resolve_pending_op_targets(w.fx.store()));
  EXPECT_FALSE(w.plan(reverse).steps.at(0).targets.at(0).uid) << "no server copy yet: still waiting";

  // The sync stored the server's copy of the same message in Work under UID 31 (the move ran).
  w.fx.exec("DELETE FROM message_mailboxes WHERE message_id = " + std::to_string(w.m1));
  // The new membership carries m1's id, which ties UID 31 in Work to the message the reverse step
  // is waiting for.
  w.fx.exec("INSERT INTO message_mailboxes (mailbox_id, uid, message_id) VALUES ('a|Work', 31, " +
            std::to_string(w.m1) + ")");
  ASSERT_TRUE(resolve_pending_op_targets(w.fx.store()));
  EXPECT_EQ(w.plan(reverse).steps.at(0).targets.at(0).uid, 31);
  // A UID only has meaning together with its mailbox's UIDVALIDITY, so the step must carry both.
  EXPECT_EQ(w.plan(reverse).steps.at(0).uidvalidity, 7);
  // The undo's image was put back over the sync's state: the message shows in the inbox again.
  EXPECT_EQ(w.fx.scalar("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = 'a|INBOX' AND message_id = " +
                        std::to_string(w.m1)),
            1);
  EXPECT_EQ(w.row(reverse), "pending:-");
}

TEST(TargetRepair, an_unreadable_row_does_not_stop_the_others) {
  World w;
  const std::string bad = w.apply(OpKind::MarkRead, "t2");
  w.apply(OpKind::MarkRead, "t1");
  w.fx.exec("UPDATE ops SET thread_ids_json = 'oops' WHERE id = '" + bad + "'");
  // Both messages go back to unread, so m1 can only be read again if its row was handled despite
  // the bad one.
  w.fx.exec("UPDATE messages SET flags = 0");
  ASSERT_TRUE(resolve_pending_op_targets(w.fx.store()));
  EXPECT_EQ(w.fx.scalar("SELECT flags FROM messages WHERE id = " + std::to_string(w.m1)), 1);
  ASSERT_TRUE(rebind_ops_after_reset(w.fx.store(), "a|INBOX"));
}

// The flag goes to 1 with the mark, 0 with the undo and 1 again from the sync; the waiting reverse
// row must bring it back to 0.
TEST(TargetRepair, an_undone_change_stays_undone_until_its_reverse_row_ran) {
  World w;
  const std::string mark = w.apply(OpKind::MarkRead, "t1");
  w.fx.exec("UPDATE ops SET state = 'done' WHERE id = '" + mark + "'");
  auto undone = undo_op(w.fx.store(), w.plan(mark).action, kNow + 20'000);
  ASSERT_TRUE(undone);
  ASSERT_EQ(undone->kind, UndoOutcome::Kind::Reversed);
  w.fx.exec("UPDATE messages SET flags = 1 WHERE id = " + std::to_string(w.m1));  // the server still has \Seen
  ASSERT_TRUE(resolve_pending_op_targets(w.fx.store()));
  EXPECT_EQ(w.fx.scalar("SELECT flags FROM messages WHERE id = " + std::to_string(w.m1)), 0);
}

TEST(TargetRepair, a_reset_mailbox_moves_waiting_plans_to_the_new_uids_or_fails_them) {
  struct Case {
    const char* name;
    // $M1 and $M2 stand for the two messages' row ids, which are known only once the World exists.
    const char* server_state;  // SQL run after the reset, before the rebind
    const char* row;           // the row afterwards
    // The UID in the plan afterwards: the new one when rebound, still the old 1 when the row
    // failed.
    std::optional<std::int64_t> uid;
  };
  // In the second case m2 takes over m1's Message-ID at UID 71 while m1 has no membership, so only
  // the header can lead there. In the last case two messages share that Message-ID, and the row
  // fails instead of one being picked.
  const Case cases[] = {
      {"found again by message", "INSERT INTO message_mailboxes (mailbox_id, uid, message_id) VALUES ('a|INBOX', 70, $M1)",
       "pending:-", 70},
      {"found by Message-ID only",
       "UPDATE messages SET thread_id = 't9' WHERE id = $M2; INSERT INTO message_mailboxes (mailbox_id, uid, message_id) "
       "VALUES ('a|INBOX', 71, $M2); UPDATE messages SET message_id = '<m1@x>' WHERE id = $M2",
       "pending:-", 71},
      {"gone", "", "failed:INBOX was rebuilt on the server and the message is no longer there", 1},
      {"ambiguous",
       "INSERT INTO messages (account_id, thread_id, ext_id, message_id, date_ms, flags) VALUES "
       "('a', 't7', 'u:x1', '<m1@x>', 1, 0), ('a', 't8', 'u:x2', '<m1@x>', 1, 0); "
       "INSERT INTO message_mailboxes (mailbox_id, uid, message_id) SELECT 'a|INBOX', 80 + id, id FROM messages "
       "WHERE ext_id IN ('u:x1', 'u:x2')",
       "failed:more than one message in INBOX has the same Message-ID", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const std::string id = w.apply(OpKind::MarkRead, "t1");
    w.fx.exec("UPDATE ops SET not_before_ms = 0");
    // The reset: new UIDVALIDITY, every membership of the folder gone.
    w.fx.exec("UPDATE mailboxes SET uidvalidity = 9 WHERE id = 'a|INBOX'");
    w.fx.exec("DELETE FROM message_mailboxes WHERE mailbox_id = 'a|INBOX'");
    std::string sql = c.server_state;
    // Replaces each placeholder until none is left. The digits put in hold no $, so the search
    // ends.
    for (auto [key, value] : {std::pair{std::string("$M1"), w.m1}, {std::string("$M2"), w.m2}})
      for (std::size_t p; (p = sql.find(key)) != std::string::npos;) sql.replace(p, key.size(), std::to_string(value));
    if (!sql.empty()) w.fx.exec(sql);
    auto failed = rebind_ops_after_reset(w.fx.store(), "a|INBOX");
    ASSERT_TRUE(failed) << failed.error().text();
    EXPECT_EQ(w.row(id), c.row);
    // The call answers with the rows it failed, so a rebound row must not appear there.
    EXPECT_EQ(failed->size(), std::string(c.row).starts_with("failed") ? 1u : 0u);
    const Step step = w.plan(id).steps.at(0);
    EXPECT_EQ(step.targets.at(0).uid, c.uid);
    if (std::string(c.row).starts_with("pending")) EXPECT_EQ(step.uidvalidity, 9);
  }
}

// This is the "gone" case from above, which fails a pending row. With the row in flight the same
// reset leaves its state and error alone and reports nothing.
TEST(TargetRepair, in_flight_rows_are_repaired_but_never_failed_by_a_reset) {
  World w;
  const std::string id = w.apply(OpKind::MarkRead, "t1");
  w.fx.exec("UPDATE ops SET state = 'in_flight'");
  w.fx.exec("UPDATE mailboxes SET uidvalidity = 9 WHERE id = 'a|INBOX'");
  w.fx.exec("DELETE FROM message_mailboxes WHERE mailbox_id = 'a|INBOX'");
  auto failed = rebind_ops_after_reset(w.fx.store(), "a|INBOX");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->empty());
  EXPECT_EQ(w.row(id), "in_flight:-");
}

}  // namespace
}  // namespace tevra::ops
