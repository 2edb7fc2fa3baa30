/*
 * Runs thread operations on a small store and checks the records each one leaves: the changed
 * memberships, flags and thread state, the server steps in the ops row, and the image of the state
 * before. Later tests use those records: restore_snapshot writes the image back, and undo_op
 * either drops a waiting row or plans reverse steps for one that ran. The submit hook is checked
 * as a second way in, by kind name. Tests that need mail set up their own World, so none depends
 * on another. No server is involved; a row counts as run once its state is set by hand.
 */
#include <gtest/gtest.h>

#include "mail/ops/apply_op.h"
#include "mail/ops/restore.h"
#include "mail/ops/sync_hooks.h"
#include "mail/ops/undo.h"
#include "support/mail_fixture.h"

namespace tevra::ops {
namespace {

// A fixed clock in milliseconds, passed to each call so that deadlines can be compared exactly.
// The snooze time used below, 1'900'000'000'000, lies after it.
constexpr std::int64_t kNow = 1'800'000'000'000;

// A gmail account with every role, one thread "t1" with one unread message in INBOX and All.
struct World {
  test::MailFixture fx;
  std::int64_t msg = 0;
  World() {
    fx.account("a");
    // The provider matters: label operations are refused on an account that is not gmail.
    fx.exec("UPDATE accounts SET provider = 'gmail' WHERE id = 'a'");
    for (auto [path, role] : {std::pair{"INBOX", "inbox"}, {"Archive", "archive"}, {"All", "all"},
                              {"Trash", "trash"}, {"Spam", "spam"}, {"Label", "custom"}}) {
      // Mailbox ids are the account and the path joined by a bar, such as "a|INBOX"; the tests
      // name targets and expected memberships in that form.
      fx.mailbox("a", path, role);
    }
    // The message_id is what planned steps carry as rfc, so a message can be named without its
    // UID.
    msg = fx.message({.account = "a", .thread = "t1", .mailboxes = {"a|INBOX", "a|All"}, .message_id = "<m1@x>"});
  }
  std::string memberships() {
    // Sorted inside the subquery so that the list compares as one string. COALESCE turns the NULL
    // of a message without memberships into an empty string.
    return fx.scalar_text("SELECT COALESCE(group_concat(mailbox_id, ','), '') FROM (SELECT mailbox_id FROM "
                          "message_mailboxes WHERE message_id = " + std::to_string(msg) + " ORDER BY mailbox_id)");
  }
  std::string thread_state() {
    // "none" means there is no thread row, while "0,0,-" is a row with everything off. The
    // difference matters, because an undo has to bring back the missing row, not a default one.
    return fx.scalar_text("SELECT COALESCE((SELECT pinned || ',' || muted || ',' || COALESCE(snoozed_until_ms, '-') "
                          "FROM threads WHERE id = 't1'), 'none')");
  }
  std::vector<OpRow> rows() {
    auto w = fx.store().write();
    // Only pending rows: once a test sets a row to done, it disappears from this list.
    return *query_ops(*w, "state = 'pending'");
  }
};

// Gives each step as path:action(number of targets), in planned order. The names are indexed by
// the enum value, so they must stay in the order of StepAction::Type.
std::string step_summary(const std::vector<Step>& steps) {
  std::string out;
  const char* names[] = {"add_flags", "remove_flags", "move_to", "copy_to"};
  for (const auto& s : steps) {
    if (!out.empty()) out += ",";
    out += s.path + ":" + names[static_cast<int>(s.action.type)] + "(" + std::to_string(s.targets.size()) + ")";
  }
  return out;
}

TEST(ApplyOp, EachKindChangesTheStorePlansStepsAndKeepsTheImage) {
  struct Case {
    OpKind kind;
    std::optional<std::string> target;
    std::string memberships;  // of the message afterwards
    std::string steps;
    // Operations that only touch mail must not create a thread row, hence the default.
    std::string state = "none";
    std::int64_t flags = 0;
  };
  // Done leaves All alone and moves only the inbox copy. Delete and Spam move both copies, so two
  // steps end in one membership. Undone, Restore and NotSpam find the message where it belongs and
  // plan nothing, but still write a row. Pin gets a target to show that it is ignored, and
  // LabelAdd copies from All so that the inbox stays as it was.
  const Case cases[] = {
      {OpKind::Done, {}, "a|All,a|Archive", "INBOX:move_to(1)"},
      {OpKind::Undone, {}, "a|All,a|INBOX", ""},
      {OpKind::Move, "a|Label", "a|All,a|Label", "INBOX:move_to(1)"},
      {OpKind::Delete, {}, "a|Trash", "All:move_to(1),INBOX:move_to(1)"},
      {OpKind::Restore, {}, "a|All,a|INBOX", ""},
      {OpKind::MarkRead, {}, "a|All,a|INBOX", "All:add_flags(1),INBOX:add_flags(1)", "none", 1},
      {OpKind::MarkUnread, {}, "a|All,a|INBOX", ""},
      {OpKind::Pin, "a|Trash", "a|All,a|INBOX", "", "1,0,-"},
      {OpKind::Unpin, {}, "a|All,a|INBOX", "", "0,0,-"},
      {OpKind::Snooze, {}, "a|All,a|INBOX", "", "0,0,1900000000000"},
      {OpKind::Unsnooze, {}, "a|All,a|INBOX", "", "0,0,-"},
      {OpKind::Mute, {}, "a|All,a|INBOX", "", "0,1,-"},
      {OpKind::Unmute, {}, "a|All,a|INBOX", "", "0,0,-"},
      {OpKind::Spam, {}, "a|Spam", "All:move_to(1),INBOX:move_to(1)"},
      {OpKind::NotSpam, {}, "a|All,a|INBOX", ""},
      {OpKind::LabelAdd, "a|Label", "a|All,a|INBOX,a|Label", "All:copy_to(1)"},
      {OpKind::LabelRemove, "a|Label", "a|All,a|INBOX", ""},
      {OpKind::BlockSender, {}, "a|Trash", "All:move_to(1),INBOX:move_to(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(op_kind_name(c.kind)));
    World w;
    // The time is passed to every kind, yet only Snooze stores it.
    OpRequest req{1'900'000'000'000, {"t1"}, c.target, false, c.kind};
    auto r = apply_op(w.fx.store(), req, "act-1", kNow);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->undo_until_ms, kNow + kUndoWindowMs);
    EXPECT_EQ(w.memberships(), c.memberships);
    EXPECT_EQ(w.thread_state(), c.state);
    EXPECT_EQ(w.fx.scalar("SELECT flags FROM messages WHERE id = " + std::to_string(w.msg)), c.flags);
    auto rows = w.rows();
    ASSERT_EQ(rows.size(), 1u);
    const OpRow& row = rows[0];
    EXPECT_EQ(row.id, r->op_ids.at(0));
    EXPECT_EQ(row.kind, op_kind_name(c.kind));
    EXPECT_EQ(row.args.action, "act-1");
    // The row becomes due at the moment the undo window ends, so within the window an undo finds
    // it still waiting.
    EXPECT_EQ(row.not_before_ms, kNow + kUndoWindowMs);
    EXPECT_EQ(step_summary(row.args.steps), c.steps);
    for (const auto& s : row.args.steps) {
      for (const auto& t : s.targets) {
        EXPECT_EQ(t.rfc, "<m1@x>");
        // A missing UID reads as 0 and a provisional one is -1, so both fail here: steps must name
        // a real UID.
        EXPECT_GT(t.uid.value_or(0), 0);
      }
    }
    // The image is the state before: both memberships, unread, no thread row.
    ASSERT_TRUE(row.undo && row.undo->size() == 1);
    const ThreadSnap& snap = row.undo->front();
    EXPECT_FALSE(snap.state.has_value());
    ASSERT_EQ(snap.memberships.size(), 2u);
    EXPECT_EQ(snap.memberships[0].mailbox_id, "a|All");
    EXPECT_EQ(snap.memberships[1].mailbox_id, "a|INBOX");
    // The image keeps flags 0 even for MarkRead, whose stored value is 1 by now; it must be taken
    // before the change.
    EXPECT_EQ(snap.messages, (std::vector<MessageFlags>{{w.msg, 0}}));
  }
}

// A stored flags value that is no number (a damaged row) reads as none: marking the thread read
// still reaches the message, and its image keeps it as unread.
TEST(ApplyOp, AMessageWhoseStoredFlagsAreNoNumberIsStillMarkedRead) {
  World w;
  // SQLite accepts text in a numeric column when it cannot be converted, so the damage can be made
  // with plain SQL.
  w.fx.exec("UPDATE messages SET flags = 'x' WHERE id = " + std::to_string(w.msg));
  OpRequest req{1'900'000'000'000, {"t1"}, std::nullopt, false, OpKind::MarkRead};
  auto r = apply_op(w.fx.store(), req, "act-1", kNow);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(w.fx.scalar("SELECT flags FROM messages WHERE id = " + std::to_string(w.msg)), 1);
  auto rows = w.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(step_summary(rows[0].args.steps), "All:add_flags(1),INBOX:add_flags(1)");
}

TEST(ApplyOp, RefusalsRollEverythingBack) {
  struct Case {
    OpKind kind;
    std::optional<std::string> target;
    std::string setup;
    std::string error;
  };
  // The order of checks shows in the two LabelAdd cases: both lack a target, but on outlook the
  // provider is refused first. BlockSender works without a target, as the table above shows, but
  // one that is given must exist. The inbox has a role of its own, so it cannot be removed as a
  // label.
  const Case cases[] = {
      {OpKind::Done, {}, "DELETE FROM mailboxes WHERE id = 'a|INBOX'", "account has no inbox folder"},
      {OpKind::Snooze, {}, "", "snooze needs a time"},
      {OpKind::Move, {}, "", "move needs a destination"},
      {OpKind::LabelAdd, {}, "UPDATE accounts SET provider = 'outlook'", "labels_gmail_only"},
      {OpKind::LabelAdd, {}, "", "label needs a folder"},
      {OpKind::LabelRemove, "a|INBOX", "", "not_a_label"},
      {OpKind::BlockSender, "nope", "", "unknown mailbox nope"},
      {OpKind::Restore, {}, "DELETE FROM mailboxes WHERE role = 'trash'", "account has no trash folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    World w;
    if (!c.setup.empty()) w.fx.exec(c.setup);
    // Read after the setup, so that the comparison covers only what the operation did.
    const std::string before = w.memberships();
    // The unset time is what makes the Snooze case fail; the other kinds do not need it.
    OpRequest req{std::nullopt, {"t1"}, c.target, false, c.kind};
    auto r = apply_op(w.fx.store(), req, "act", kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "mail store: " + c.error);
    EXPECT_EQ(w.memberships(), before);
    // A refused operation leaves no row behind, so nothing could be sent to the server later.
    EXPECT_EQ(w.fx.scalar("SELECT COUNT(*) FROM ops"), 0);
  }
}

TEST(ApplyOp, DoneFallsBackToAllAndUndoneCopiesFromIt) {
  World w;
  w.fx.exec("DELETE FROM mailboxes WHERE role = 'archive'");
  ASSERT_TRUE(apply_op(w.fx.store(), {std::nullopt, {"t1"}, {}, false, OpKind::Done}, "d", kNow));
  // All already held the message, so leaving the inbox adds no second membership there.
  EXPECT_EQ(w.memberships(), "a|All");
  ASSERT_TRUE(apply_op(w.fx.store(), {std::nullopt, {"t1"}, {}, false, OpKind::Undone}, "u", kNow));
  // The copy leaves the All membership and joins the inbox with a provisional uid.
  EXPECT_EQ(w.memberships(), "a|All,a|INBOX");
  // The server has not given the copy a UID yet, so -1 stands in its place.
  EXPECT_EQ(w.fx.scalar("SELECT uid FROM message_mailboxes WHERE mailbox_id = 'a|INBOX'"), -1);
  auto rows = w.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(step_summary(rows[1].args.steps), "All:copy_to(1)");
  // A copy takes the message out of nothing, so the effect has no mailbox to remove from.
  EXPECT_TRUE(rows[1].args.effect->remove_from.empty());
}

TEST(ApplyOp, ProvisionalMembershipsMoveLocallyWithoutServerTargets) {
  World w;
  ASSERT_TRUE(apply_op(w.fx.store(), {std::nullopt, {"t1"}, "a|Label", false, OpKind::Move}, "m", kNow));
  EXPECT_EQ(w.fx.scalar("SELECT uid FROM message_mailboxes WHERE mailbox_id = 'a|Label'"), -1);
  // Runs while the move is still pending, so the Label copy has no UID that a server step could
  // name.
  ASSERT_TRUE(apply_op(w.fx.store(), {std::nullopt, {"t1"}, {}, false, OpKind::Delete}, "d", kNow));
  auto rows = w.rows();
  // The Label copy is provisional: only All gets a server step.
  EXPECT_EQ(step_summary(rows[1].args.steps), "All:move_to(1)");
  // Locally both copies go to Trash, although only one of them got a step.
  EXPECT_EQ(w.memberships(), "a|Trash");
}

TEST(ApplyOp, BlocksAccountsDuplicatesAndSystemDeadline) {
  test::MailFixture fx;
  // Account b is created first, so the later order of a before b cannot come from creation order.
  fx.account("b");
  fx.account("a");
  fx.mailbox("a", "INBOX", "inbox");
  fx.mailbox("b", "INBOX", "inbox");
  std::vector<std::string> ids;
  // One message per thread, written in one statement to keep the test quick.
  fx.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2499) "
          "INSERT INTO messages (account_id, ext_id, thread_id, date_ms) SELECT 'a', 'e' || i, 't' || i, 1 FROM n");
  for (int i = 0; i < 2500; ++i) ids.push_back("t" + std::to_string(i));
  // The same thread id in a second account: one id in the request then has to give a row for each
  // account.
  fx.message({.account = "b", .thread = "t0", .mailboxes = {"b|INBOX"}}, false);
  ids.insert(ids.begin() + 1, "t0");     // duplicate: one entry in its row
  // The request is now t0, t0, ghost, t1 and so on, 2502 ids, taken in blocks of 1000. Block one
  // reaches t997 and leaves 998 threads for account a once the duplicate and the ghost are gone.
  // Blocks two and three hold 1000 and 502.
  ids.insert(ids.begin() + 2, "ghost");  // no message: no entry
  auto r = apply_op(fx.store(), {std::nullopt, ids, {}, true, OpKind::Pin}, "act", kNow);
  ASSERT_TRUE(r) << r.error().text();
  // A system operation has no undo window, so its deadline is the time of the call.
  EXPECT_EQ(r->undo_until_ms, kNow);
  ASSERT_EQ(r->op_ids.size(), 4u);
  std::vector<OpRow> rows;
  {
    // The inner scope gives the write handle back before apply_op uses the store again.
    auto w = fx.store().write();
    rows = *query_ops(*w, "json_extract(args_json, '$.action') = ?1", {std::string("act")});
  }
  ASSERT_EQ(rows.size(), 4u);
  // Block one: account a before b; then the second and third blocks.
  EXPECT_EQ(rows[0].account_id, "a");
  EXPECT_EQ(rows[0].thread_ids.size(), 998u);
  EXPECT_EQ(rows[1].account_id, "b");
  EXPECT_EQ(rows[1].thread_ids, std::vector<std::string>{"t0"});
  EXPECT_EQ(rows[2].thread_ids.size(), 1000u);
  EXPECT_EQ(rows[3].thread_ids.size(), 502u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(rows[i].id, r->op_ids[i]);
  EXPECT_TRUE(rows[0].args.system);

  // A request that matches no message succeeds without rows, and still reports the usual deadline.
  auto none = apply_op(fx.store(), {std::nullopt, {"ghost"}, {}, false, OpKind::Pin}, "x", kNow);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->op_ids.empty());
  EXPECT_EQ(none->undo_until_ms, kNow + kUndoWindowMs);
}

}  // namespace
}  // namespace tevra::ops

namespace tevra::ops {
namespace {

TEST(SyncSubmitHook, RuleActionsBecomeDueSystemRowsAndUnknownKindsAreRefused) {
  World w;
  SyncOpsHooks hooks;
  install_submit_hook(hooks);
  // Checked first, because calling an empty std::function would throw.
  ASSERT_TRUE(hooks.submit_op);
  ASSERT_TRUE(hooks.submit_op(w.fx.store(), {"done", {"t1"}, std::nullopt, std::nullopt}, kNow));
  EXPECT_EQ(w.memberships(), "a|All,a|Archive");
  auto rows = w.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].args.system);
  // A rule's row is due at once: it is a system row, and nobody waits for an undo.
  EXPECT_EQ(rows[0].not_before_ms, kNow);

  // "archive" is a mailbox role, not an operation; the kind that archives is called "done". The
  // count below stays at the one row from before.
  auto bad = hooks.submit_op(w.fx.store(), {"archive", {"t1"}, std::nullopt, std::nullopt}, kNow);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "mail store: unknown operation kind archive");
  EXPECT_EQ(w.fx.scalar("SELECT COUNT(*) FROM ops"), 1);
}

}  // namespace
}  // namespace tevra::ops

namespace tevra::ops {
namespace {

// Every kind's image, written back, gives the store as it was before the operation.
TEST(RestoreSnapshot, TakesEveryKindBack) {
  for (std::size_t i = 0; i < kOpKindCount; ++i) {
    // The cast needs the enum values to run from 0 without gaps. A new kind is then covered by
    // itself, but one that needs a target must also be added to the condition below.
    const auto kind = static_cast<OpKind>(i);
    SCOPED_TRACE(std::string(op_kind_name(kind)));
    World w;
    const std::string before = w.memberships();
    const std::optional<std::string> target =
        (kind == OpKind::Move || kind == OpKind::LabelAdd || kind == OpKind::LabelRemove) ? std::optional<std::string>("a|Label") : std::nullopt;
    ASSERT_TRUE(apply_op(w.fx.store(), {1'900'000'000'000, {"t1"}, target, false, kind}, "act", kNow));
    auto row = w.rows().at(0);
    {
      auto conn = w.fx.store().write();
      ASSERT_TRUE(restore_snapshot(*conn, *row.undo));
    }
    EXPECT_EQ(w.memberships(), before);
    // The image had no thread state, so writing it back must remove the row that Pin, Snooze or
    // Mute made.
    EXPECT_EQ(w.thread_state(), "none");
    EXPECT_EQ(w.fx.scalar("SELECT flags FROM messages WHERE id = " + std::to_string(w.msg)), 0);
  }
}

}  // namespace
}  // namespace tevra::ops

namespace tevra::ops {
namespace {

TEST(UndoOp, DropsWaitingRowsAndReversesRunOnes) {
  World w;
  // An unknown action is an ordinary outcome, not an error.
  EXPECT_EQ(undo_op(w.fx.store(), "nobody", kNow)->kind, UndoOutcome::Kind::NothingFound);

  // A waiting row is dropped and its image written back.
  ASSERT_TRUE(apply_op(w.fx.store(), {std::nullopt, {"t1"}, {}, false, OpKind::Done}, "d1", kNow));
  auto waiting = undo_op(w.fx.store(), "d1", kNow + 1);
  ASSERT_TRUE(waiting) << waiting.error().text();
  EXPECT_EQ(waiting->kind, UndoOutcome::Kind::NothingQueued);
  // The waiting row is deleted, not marked, so its steps never run.
  EXPECT_EQ(w.fx.scalar("SELECT COUNT(*) FROM ops"), 0);
  EXPECT_EQ(w.memberships(), "a|All,a|INBOX");

  // A row that ran gets a reverse row: back from Archive to the inbox, UIDs to be resolved.
  ASSERT_TRUE(apply_op(w.fx.store(), {std::nullopt, {"t1"}, {}, false, OpKind::Done}, "d2", kNow));
  // Stands for the row having run. From here a plain drop is too late, because the server would
  // have moved the message.
  w.fx.exec("UPDATE ops SET state = 'done'");
  auto ran = undo_op(w.fx.store(), "d2", kNow + 2);
  ASSERT_TRUE(ran) << ran.error().text();
  ASSERT_EQ(ran->kind, UndoOutcome::Kind::Reversed);
  EXPECT_EQ(w.memberships(), "a|All,a|INBOX");
  auto rows = w.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, ran->op_ids.at(0));
  // The reverse row gets the opposite kind and an action id of its own, which is what a later call
  // would have to name.
  EXPECT_EQ(rows[0].kind, "undone");
  EXPECT_EQ(rows[0].args.action, ran->action_id);
  EXPECT_FALSE(rows[0].args.effect.has_value());
  // A reverse row carries the state to go back to in place of an effect.
  ASSERT_TRUE(rows[0].args.revert_to.has_value());
  // Due at once, without a second undo window.
  EXPECT_EQ(rows[0].not_before_ms, kNow + 2);
  ASSERT_EQ(rows[0].args.steps.size(), 1u);
  const Step& s = rows[0].args.steps[0];
  EXPECT_EQ(s.mailbox_id, "a|Archive");
  EXPECT_EQ(s.action, (StepAction{StepAction::Type::MoveTo, 0, "a|INBOX", "INBOX"}));
  ASSERT_EQ(s.targets.size(), 1u);
  // The move gave the message a UID in Archive that the store has not learned, so the target is
  // left to be found by its Message-ID.
  EXPECT_FALSE(s.targets[0].uid.has_value());
  EXPECT_EQ(s.targets[0].rfc, "<m1@x>");
  // The reverse row's own image is the state it found: archived.
  EXPECT_EQ(rows[0].undo->at(0).memberships.at(1).mailbox_id, "a|Archive");
}

TEST(UndoOp, ReverseStepsSwapFlagsAndCopyBackFromAll) {
  World w;
  auto conn = w.fx.store().write();
  // The move went by COPY: its mark says the copy in All is made, which the way back's own copy is not.
  const std::vector<Step> steps = {
      {"a|INBOX", "INBOX", 1, {StepAction::Type::AddFlags, 1, {}, {}}, {{1, {}, 5}}},
      {"a|INBOX", "INBOX", 1, {StepAction::Type::MoveTo, 0, "a|All", "All"},
       {{1, {}, 5, CopyMark{CopyMark::State::made, 0, std::nullopt, 8}}}},
  };
  auto r = reverse_steps(*conn, steps);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  // Steps are reversed last to first, so the move comes before the flags. Its way back is a copy,
  // because moving out of All would take the message from the mailbox that holds everything.
  EXPECT_EQ((*r)[0].action, (StepAction{StepAction::Type::CopyTo, 0, "a|INBOX", "INBOX"}));
  EXPECT_EQ((*r)[0].mailbox_id, "a|All");
  EXPECT_FALSE((*r)[0].targets[0].copy.has_value());
  EXPECT_EQ((*r)[1].action.type, StepAction::Type::RemoveFlags);
  // The flag step stays in the inbox, so its known UID 5 is kept.
  EXPECT_EQ((*r)[1].targets[0].uid, 5);
  // The destination is looked up even though the step has no targets, so a mailbox that is gone
  // fails the whole plan.
  auto bad = reverse_steps(*conn, {{"a|INBOX", "INBOX", 1, {StepAction::Type::MoveTo, 0, "gone", "G"}, {}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "mail store: unknown mailbox gone");
}

}  // namespace
}  // namespace tevra::ops
