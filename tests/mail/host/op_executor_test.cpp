// The operation executor against a real store with a scripted server step: what
// it claims, in which order, and how each row ends.
#include <gtest/gtest.h>

#include "mail/host/op_executor.h"
#include "mail/ops/apply_op.h"
#include "mail/sync/cursor_store.h"
#include "peers/async.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

// One imap account with an inbox and an archive; `threads` unread threads in the inbox.
struct World {
  test::MailFixture fx;
  MailEventBus bus{kMailEventBusCapacity};
  std::vector<ImapStepJob> sent;
  std::vector<ImapStepOutcome> answers;  // the server's answers in order; then done
  std::function<void(ImapStepJob&)> during;  // what the step does on the server before it answers
  peers::AsyncRunner run;

  explicit World(int threads = 3) {
    for (const char* account : {"a", "b"}) {
      fx.account(account);
      fx.mailbox(account, "INBOX", "inbox");
      fx.mailbox(account, "Archive", "archive");
      fx.exec(std::string("UPDATE mailboxes SET uidvalidity = 7 WHERE account_id = '") + account + "'");
    }
    for (int i = 1; i <= threads; ++i)
      fx.message({.account = "a", .thread = "t" + std::to_string(i), .mailboxes = {"a|INBOX"}});
    fx.message({.account = "b", .thread = "tb", .mailboxes = {"b|INBOX"}});
  }
  // A pending row created `age` ms before now and due now.
  std::string op(ops::OpKind kind, const std::string& thread, std::int64_t age = 0) {
    auto r = ops::submit_op(fx.store(), ops::OpRequest{std::nullopt, {thread}, std::nullopt, false, kind}, kNow - age);
    EXPECT_TRUE(r) << r.error().text();
    const std::string id = r->op_ids.front();
    fx.exec("UPDATE ops SET not_before_ms = " + std::to_string(kNow - age) + " WHERE id = '" + id + "'");
    return id;
  }
  std::string state(const std::string& id) {
    return fx.scalar_text("SELECT state || ':' || attempts || ':' || COALESCE(last_error, '-') || ':' || "
                          "(not_before_ms - " + std::to_string(kNow) + ") FROM ops WHERE id = '" + id + "'");
  }
  StoreResult<void> block(std::int64_t now = kNow, std::vector<std::string>* waiting_on = nullptr,
                          ActionTurn turn = ActionTurn::first) {
    std::set<std::string> held;
    for (auto& [id, b] : breaks.all(MessageWork::action)) held.insert(id);
    auto claimed = housekeep_and_claim(fx.store(), "a", now, turn, held);
    if (!claimed) return std::unexpected(claimed.error());
    clock_ms = now;
    return execute(std::move(*claimed), waiting_on);
  }
  // How the session stands; none: usable throughout.
  std::function<SessionStanding()> session;
  // The clock the outcomes are written at; each step takes `step_ms` of it.
  std::int64_t clock_ms = kNow;
  std::int64_t step_ms = 0;
  MessageBreaks breaks;
  StoreResult<void> execute(ClaimedOps claimed, std::vector<std::string>* waiting_on = nullptr) {
    BlockRun block;
    block.run_step = [this](ImapStepJob job) -> boost::asio::awaitable<ImapStepOutcome> {
      if (during) during(job);
      sent.push_back(job);
      clock_ms += step_ms;
      ImapStepOutcome out;
      if (!answers.empty()) {
        out = answers.front();
        answers.erase(answers.begin());
      }
      co_return out;
    };
    block.events = &bus;
    block.waiting_on = waiting_on;
    block.session = session;
    block.clock = [this] { return clock_ms; };
    block.breaks = &breaks;
    return run(execute_claimed_ops(fx.store(), std::move(claimed), block));
  }
};

std::vector<std::string> event_names(MailEventBus::Receiver& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto e = rx.try_recv();
    auto* ev = std::get_if<MailEvent>(&e);
    if (!ev) return out;
    if (auto* f = std::get_if<OpFailedEvent>(ev)) out.push_back("op_failed:" + f->op["lastError"].get<std::string>());
    else if (std::holds_alternative<CountsEvent>(*ev)) out.push_back("counts");
    else out.push_back("other");
  }
}

TEST(OpExecutor, retry_delay_doubles_from_two_seconds_up_to_five_minutes) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 2000}, {1, 4000}, {7, 256000}, {8, 300000}, {19, 300000}, {30, 300000}, {-3, 2000}};
  for (auto [attempts, delay] : cases) EXPECT_EQ(op_retry_delay_ms(attempts), delay) << attempts;
}

TEST(OpExecutor, housekeeping_keeps_what_is_young_and_claims_only_due_rows_of_its_account) {
  World w;
  const std::string due = w.op(ops::OpKind::MarkRead, "t1");
  const std::string later = w.op(ops::OpKind::MarkRead, "t2");
  w.fx.exec("UPDATE ops SET not_before_ms = " + std::to_string(kNow + 1) + " WHERE id = '" + later + "'");
  auto other = ops::submit_op(w.fx.store(), ops::OpRequest{std::nullopt, {"tb"}, std::nullopt, true,
                                                          ops::OpKind::MarkRead}, kNow);
  ASSERT_TRUE(other);
  // Finished rows: one a millisecond past the retention, one exactly at it.
  w.fx.exec("INSERT INTO ops (id, account_id, kind, thread_ids_json, args_json, undo_json, state, attempts, "
            "not_before_ms, created_at_ms) VALUES "
            "('old', 'a', 'done', '[]', '{}', NULL, 'done', 0, 0, " + std::to_string(kNow - 86'400'001) + "), "
            "('edge', 'a', 'done', '[]', '{}', NULL, 'done', 0, 0, " + std::to_string(kNow - 86'400'000) + ")");
  w.fx.kv("retab_undo:old", R"({"at":)" + std::to_string(kNow - 86'400'001) + R"(,"threads":[],"messages":[]})");
  w.fx.kv("retab_undo:edge", R"({"at":)" + std::to_string(kNow - 86'400'000) + R"(,"threads":[],"messages":[]})");
  w.fx.kv("retab_undo:no-at", R"({"threads":[],"messages":[]})");
  w.fx.kv("retab_undo:text-at", R"({"at":"soon","threads":[],"messages":[]})");

  auto claimed = housekeep_and_claim(w.fx.store(), "a", kNow);
  ASSERT_TRUE(claimed) << claimed.error().text();
  ASSERT_EQ(claimed->rows.size(), 1u);
  EXPECT_EQ(claimed->rows[0].id, due);
  EXPECT_EQ(w.fx.scalar_text("SELECT group_concat(id) FROM (SELECT id FROM ops WHERE state = 'done' ORDER BY id)"),
            "edge");
  EXPECT_EQ(w.fx.scalar_text("SELECT group_concat(key) FROM (SELECT key FROM kv WHERE key LIKE 'retab_undo:%' "
                             "ORDER BY key)"),
            "retab_undo:edge,retab_undo:no-at,retab_undo:text-at");
  EXPECT_EQ(w.state(due).substr(0, 10), "in_flight:");
  EXPECT_EQ(w.state(later).substr(0, 8), "pending:");
  EXPECT_EQ(w.state(other->op_ids.front()).substr(0, 8), "pending:") << "another account's row is not claimed";
}

TEST(OpExecutor, rows_run_oldest_first_and_end_done_retried_or_failed) {
  World w(4);
  const std::string second = w.op(ops::OpKind::MarkRead, "t2", 10);
  const std::string first = w.op(ops::OpKind::MarkRead, "t1", 20);
  const std::string flaky = w.op(ops::OpKind::MarkRead, "t3", 5);
  const std::string refused = w.op(ops::OpKind::Done, "t4", 1);
  w.fx.exec("UPDATE ops SET attempts = 8 WHERE id = '" + flaky + "'");
  w.answers = {{}, {}, {ImapStepOutcome::Kind::retry, "imap:connection lost"},
               {ImapStepOutcome::Kind::fail, "imap:Mailbox doesn't exist: Archive"}};
  auto rx = w.bus.subscribe();
  ASSERT_TRUE(w.block());

  ASSERT_EQ(w.sent.size(), 4u);
  EXPECT_EQ(w.sent[0].uids, std::vector<std::int64_t>{1});  // t1's message came first
  EXPECT_EQ(w.sent[0].path, "INBOX");
  EXPECT_EQ(w.sent[0].uidvalidity, 7u);
  EXPECT_EQ(w.sent[0].action, ImapStepJob::Action::add_flags);
  EXPECT_EQ(w.sent[0].bits, 1u);
  EXPECT_EQ(w.sent[3].action, ImapStepJob::Action::move_to);
  EXPECT_EQ(w.sent[3].dest_path, "Archive");
  EXPECT_EQ(w.state(first), "done:0:-:-20");
  EXPECT_EQ(w.state(second), "done:0:-:-10");
  EXPECT_EQ(w.state(flaky), "pending:9:imap:connection lost:300000");
  EXPECT_EQ(w.state(refused), "failed:1:imap:Mailbox doesn't exist: Archive:-1");
  EXPECT_EQ(event_names(rx), (std::vector<std::string>{"op_failed:imap:Mailbox doesn't exist: Archive", "counts"}));

  // The retried row waits for its time; nothing else is due, and nothing is announced.
  w.sent.clear();
  ASSERT_TRUE(w.block(kNow + 299'999));
  EXPECT_TRUE(w.sent.empty());
  EXPECT_TRUE(event_names(rx).empty());
}

// A step that loses the connection (a time-out) leaves the rows after it as they were: nothing is
// sent for them on the dead connection, no attempt is counted and no retry delay set; the next
// block takes them up at once.
TEST(OpExecutor, rows_after_a_lost_connection_wait_untried_for_the_next_block) {
  World w(3);
  const std::string stalled = w.op(ops::OpKind::MarkRead, "t1", 30);
  const std::string second = w.op(ops::OpKind::MarkRead, "t2", 20);
  const std::string third = w.op(ops::OpKind::MarkRead, "t3", 10);
  w.answers = {{ImapStepOutcome::Kind::retry, "imap:io: timed out"}};
  auto claimed = housekeep_and_claim(w.fx.store(), "a", kNow);
  ASSERT_TRUE(claimed);
  // Lost with the first step's time-out, the network's doing.
  w.session = [&] { return w.sent.empty() ? SessionStanding::usable : SessionStanding::lost; };
  ASSERT_TRUE(w.execute(std::move(*claimed)));
  ASSERT_EQ(w.sent.size(), 1u) << "a step was sent on a lost connection";
  EXPECT_EQ(w.state(stalled), "pending:1:imap:io: timed out:2000");
  EXPECT_TRUE(w.breaks.empty()) << "the network's loss set the action aside";
  EXPECT_EQ(w.state(second), "in_flight:0:-:-20");
  EXPECT_EQ(w.state(third), "in_flight:0:-:-10");

  // The next session's block: the untried rows go at once.
  w.sent.clear();
  w.session = {};
  ASSERT_TRUE(w.block());
  EXPECT_EQ(w.sent.size(), 2u);
  EXPECT_EQ(w.state(second), "done:0:-:-20");
  EXPECT_EQ(w.state(third), "done:0:-:-10");
}

// A step that times out took the read time-out of the connection: its retry waits its delay from
// when it failed, not from when the block began, or the next session would find it due at once.
TEST(OpExecutor, a_retry_waits_its_delay_from_when_its_step_ended) {
  struct Case {
    std::int64_t attempts;  // stored before the failure
    std::int64_t step_ms;   // how long the step took to fail
    std::string state;
  };
  const Case cases[] = {
      {0, 30'000, "pending:1:imap:io: timed out:32000"},
      {3, 30'000, "pending:4:imap:io: timed out:46000"},
      {8, 30'000, "pending:9:imap:io: timed out:330000"},
      {0, 0, "pending:1:imap:io: timed out:2000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    World w(1);
    const std::string id = w.op(ops::OpKind::MarkRead, "t1");
    w.fx.exec("UPDATE ops SET attempts = " + std::to_string(c.attempts) + " WHERE id = '" + id + "'");
    w.step_ms = c.step_ms;
    w.answers = {{ImapStepOutcome::Kind::retry, "imap:io: timed out"}};
    ASSERT_TRUE(w.block());
    EXPECT_EQ(w.state(id), c.state);
  }
}

// An action whose command ended the session (its STORE or MOVE went unanswered, the server closed
// on it) waits its own growing delay, timed from when its try ended, and says so; it is tried again
// only in a session's last turn (the message turn), once due, and the first turn of the next session
// runs every other action. It stays set aside while it keeps ending sessions, and comes back to the
// first turn once it has run without ending one.
TEST(OpExecutor, an_action_that_ends_the_session_waits_a_growing_delay_for_the_last_turn_until_it_runs_without_ending_one) {
  using K = ImapStepOutcome::Kind;
  using S = SessionStanding;
  World w(3);
  const std::string stalled = w.op(ops::OpKind::MarkRead, "t1", 30);
  const std::string second = w.op(ops::OpKind::MarkRead, "t2", 20);
  const std::string third = w.op(ops::OpKind::MarkRead, "t3", 10);
  const auto aside = [&] {
    std::vector<std::string> out;
    for (auto& [id, b] : w.breaks.all(MessageWork::action)) out.push_back(id);
    return out;
  };
  // The command of whichever step ran last is what the session saw.
  S after_step = S::ended_by_row;
  w.session = [&] { return w.sent.empty() ? S::usable : after_step; };
  w.answers = {{K::retry, "imap:io: timed out"}};
  w.step_ms = 30'000;
  ASSERT_TRUE(w.block());
  ASSERT_EQ(w.sent.size(), 1u);
  // Its stall ended 30 s on; it waits 30 s from there, its words saying why.
  EXPECT_EQ(w.state(stalled), "pending:1:the server drops the connection when asked for it (imap:io: timed out):60000");
  EXPECT_EQ(aside(), std::vector<std::string>{stalled});

  struct Turn {
    const char* what;
    ActionTurn turn;
    std::int64_t at;  // ms after kNow
    K answer;
    S after;
    std::vector<std::string> ran;  // the rows whose steps went, by their thread
    std::vector<std::string> aside;
    std::string stalled;  // its row afterwards; "": as it was
  };
  const std::string words = "the server drops the connection when asked for it (imap:io: timed out)";
  const Turn turns[] = {
      // Due, but the next session's first turn runs the others alone.
      {"next session, first turn", ActionTurn::first, 70'000, K::done, S::usable, {"t2", "t3"}, {stalled}, ""},
      // Ends the session again at 100 s: it waits twice as long now.
      {"same session, last turn", ActionTurn::last, 70'000, K::retry, S::ended_by_row, {"t1"}, {stalled},
       "pending:2:" + words + ":160000"},
      {"the session after, not due yet", ActionTurn::last, 150'000, K::done, S::usable, {}, {stalled}, ""},
      {"its delay passed, first turn", ActionTurn::first, 170'000, K::done, S::usable, {}, {stalled}, ""},
      // Held back by its folder this time, without a command that ended anything: first turn again,
      // at the pace of any action's retry.
      {"its delay passed, last turn", ActionTurn::last, 170'000, K::retry, S::usable, {"t1"}, {},
       "pending:3:imap:io: timed out:208000"},
      {"due again, first turn", ActionTurn::first, 300'000, K::done, S::usable, {"t1"}, {}, "done:3:-:208000"},
  };
  for (const Turn& t : turns) {
    SCOPED_TRACE(t.what);
    w.sent.clear();
    w.answers = {{t.answer, t.answer == K::done ? "" : "imap:io: timed out"}};
    after_step = t.after;
    w.step_ms = 30'000;
    const std::string before = w.state(stalled);
    ASSERT_TRUE(w.block(kNow + t.at, nullptr, t.turn));
    std::vector<std::string> ran;
    for (const ImapStepJob& job : w.sent) ran.push_back("t" + std::to_string(job.uids.front()));
    EXPECT_EQ(ran, t.ran);
    EXPECT_EQ(aside(), t.aside);
    EXPECT_EQ(w.state(stalled), t.stalled.empty() ? before : t.stalled);
  }
  EXPECT_EQ(w.state(second), "done:0:-:-20");
  EXPECT_EQ(w.state(third), "done:0:-:-10");
}

// The last turn names the actions set aside whose rows wait no more (done, undone or failed
// meanwhile), so they leave; one still waiting but not yet due stays, unclaimed.
TEST(OpExecutor, the_last_turn_names_the_set_aside_actions_that_wait_no_more) {
  World w(3);
  const std::string waiting = w.op(ops::OpKind::MarkRead, "t1");
  const std::string finished = w.op(ops::OpKind::MarkRead, "t2");
  const std::string later = w.op(ops::OpKind::MarkRead, "t3");
  w.fx.exec("UPDATE ops SET state = 'done' WHERE id = '" + finished + "'");
  w.fx.exec("UPDATE ops SET not_before_ms = " + std::to_string(kNow + 1) + " WHERE id = '" + later + "'");
  auto claimed = housekeep_and_claim(w.fx.store(), "a", kNow, ActionTurn::last, {waiting, finished, later, "gone"});
  ASSERT_TRUE(claimed) << claimed.error().text();
  ASSERT_EQ(claimed->rows.size(), 1u);
  EXPECT_EQ(claimed->rows[0].id, waiting);
  std::vector<std::string> gone = claimed->aside_gone;
  std::sort(gone.begin(), gone.end());
  std::vector<std::string> expected{finished, "gone"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(gone, expected);
}

// A row that waits again is announced like one that ended: the counts the page gets name it, with
// the words of its failure, so the page can say why the change is still syncing.
TEST(OpExecutor, a_row_that_waits_again_is_announced_with_its_words) {
  World w(1);
  const std::string id = w.op(ops::OpKind::MarkRead, "t1");
  w.answers = {{ImapStepOutcome::Kind::retry, "imap:io: timed out"}};
  auto rx = w.bus.subscribe();
  ASSERT_TRUE(w.block());
  std::vector<Json> counts;
  for (auto e = rx.try_recv(); std::holds_alternative<MailEvent>(e); e = rx.try_recv())
    if (auto* c = std::get_if<CountsEvent>(&std::get<MailEvent>(e))) counts.push_back(c->counts);
  ASSERT_EQ(counts.size(), 1u);
  ASSERT_EQ(counts[0]["waitingOps"].size(), 1u);
  EXPECT_EQ(counts[0]["waitingOps"][0]["opId"], id);
  EXPECT_EQ(counts[0]["waitingOps"][0]["lastError"], "imap:io: timed out");
  EXPECT_EQ(counts[0]["pendingOps"], 1);
}

TEST(OpExecutor, a_passing_failure_of_a_day_old_row_fails_it) {
  World w;
  const std::string young = w.op(ops::OpKind::MarkRead, "t1", 86'399'999);
  const std::string old = w.op(ops::OpKind::MarkRead, "t2", 86'400'000);
  w.answers = {{ImapStepOutcome::Kind::retry, "uidvalidity_changed"},
               {ImapStepOutcome::Kind::retry, "uidvalidity_changed"}};
  auto rx = w.bus.subscribe();
  ASSERT_TRUE(w.block());
  EXPECT_EQ(w.state(old), "failed:1:uidvalidity_changed:-86400000");
  EXPECT_EQ(w.state(young), "pending:1:uidvalidity_changed:2000");
  EXPECT_EQ(event_names(rx), (std::vector<std::string>{"op_failed:uidvalidity_changed", "counts"}));
}

TEST(OpExecutor, a_refused_step_stops_the_row_and_later_steps_are_not_sent) {
  World w(1);
  w.fx.mailbox("a", "All", "all");
  w.fx.exec("INSERT INTO message_mailboxes (mailbox_id, uid, message_id) SELECT 'a|All', 50, id FROM messages "
            "WHERE thread_id = 't1'");
  w.fx.exec("UPDATE mailboxes SET uidvalidity = 7 WHERE id = 'a|All'");
  w.fx.exec("UPDATE accounts SET provider = 'gmail' WHERE id = 'a'");
  w.fx.mailbox("a", "Trash", "trash");
  const std::string del = w.op(ops::OpKind::Delete, "t1");  // two steps: All, then INBOX
  w.answers = {{ImapStepOutcome::Kind::fail, "imap:no"}};
  ASSERT_TRUE(w.block());
  EXPECT_EQ(w.sent.size(), 1u);
  EXPECT_EQ(w.state(del), "failed:1:imap:no:0");
}

TEST(OpExecutor, steps_without_server_uids_wait_and_duplicates_go_once) {
  World w(2);
  const std::string waiting = w.op(ops::OpKind::MarkRead, "t1");
  const std::string dup = w.op(ops::OpKind::MarkRead, "t2");
  // t1's message has only a provisional copy; t2's step names UID 9, 3 and 9.
  w.fx.exec("UPDATE message_mailboxes SET uid = -1 WHERE message_id IN (SELECT id FROM messages WHERE thread_id = 't1')");
  w.fx.exec("UPDATE ops SET args_json = json_set(args_json, '$.steps[0].targets[0].uid', json('null')) WHERE id = '" + waiting + "'");
  w.fx.exec("UPDATE ops SET args_json = json_set(args_json, '$.steps[0].targets', json('[{\"msg\":1,\"rfc\":null,"
            "\"uid\":9},{\"msg\":1,\"rfc\":null,\"uid\":3},{\"msg\":1,\"rfc\":null,\"uid\":9}]')) WHERE id = '" + dup + "'");
  std::vector<std::string> waiting_on;
  ASSERT_TRUE(w.block(kNow, &waiting_on));
  ASSERT_EQ(w.sent.size(), 1u);
  EXPECT_EQ(w.sent[0].uids, (std::vector<std::int64_t>{3, 9}));
  EXPECT_EQ(w.state(waiting), "pending:1:waiting for the server copy in INBOX:2000");
  // The mailbox it waits on is named, so the loop can sync it now.
  EXPECT_EQ(waiting_on, std::vector<std::string>{"a|INBOX"});
}

TEST(OpExecutor, an_unreadable_row_is_failed_and_the_others_still_run) {
  World w;
  const std::string good = w.op(ops::OpKind::MarkRead, "t1", 1);
  const std::string bad = w.op(ops::OpKind::MarkRead, "t2", 2);
  w.fx.exec("UPDATE ops SET args_json = '{\"action\":' WHERE id = '" + bad + "'");
  auto rx = w.bus.subscribe();
  ASSERT_TRUE(w.block());
  EXPECT_EQ(w.state(good), "done:0:-:-1");
  EXPECT_EQ(w.state(bad).substr(0, 27), "failed:1:bad plan: corrupt ");
  EXPECT_EQ(event_names(rx).back(), "counts");
}

TEST(OpExecutor, rows_a_failed_block_left_in_flight_are_taken_again) {
  World w;
  const std::string id = w.op(ops::OpKind::MarkRead, "t1");
  w.fx.exec("UPDATE ops SET state = 'in_flight' WHERE id = '" + id + "'");
  ASSERT_TRUE(w.block());
  EXPECT_EQ(w.sent.size(), 1u);
  EXPECT_EQ(w.state(id), "done:0:-:0");
}

TEST(OpExecutor, a_plan_without_steps_is_done_without_a_server_command) {
  World w;
  const std::string id = w.op(ops::OpKind::Pin, "t1");
  ASSERT_TRUE(w.block());
  EXPECT_TRUE(w.sent.empty());
  EXPECT_EQ(w.state(id), "done:0:-:0");
}

// The archive goes from the server while the move into it runs: the message, now in no folder, is
// kept while the row can still be taken back, and goes once the row is done.
TEST(OpExecutor, a_message_kept_for_a_running_rows_undo_goes_when_the_row_is_done) {
  using K = ImapStepOutcome::Kind;
  const std::pair<K, std::int64_t> cases[] = {{K::done, 0}, {K::retry, 1}, {K::fail, 1}};
  for (auto [kind, kept] : cases) {
    SCOPED_TRACE(static_cast<int>(kind));
    World w(1);
    w.op(ops::OpKind::Done, "t1");
    auto claimed = housekeep_and_claim(w.fx.store(), "a", kNow);
    ASSERT_TRUE(claimed && claimed->rows.size() == 1);
    ASSERT_TRUE(drop_mailbox(w.fx.store(), "a|Archive"));
    ASSERT_EQ(w.fx.scalar("SELECT COUNT(*) FROM messages WHERE thread_id = 't1'"), 1);
    w.answers = {ImapStepOutcome{kind, "NO"}};
    ASSERT_TRUE(w.execute(std::move(*claimed)));
    EXPECT_EQ(w.fx.scalar("SELECT COUNT(*) FROM messages WHERE thread_id = 't1'"), kept);
    EXPECT_EQ(w.fx.scalar("SELECT COUNT(*) FROM thread_views WHERE thread_id = 't1'"), 0);
  }
}

// A move made by COPY keeps how far its copies got with its row: each mark the step hands back is
// in the stored plan before the step's next command goes (what a kill then leaves), and the retry is
// handed the marks with the messages' Message-IDs and the target's next UID. A COPY left without
// its answer is tried again no sooner than the step says; once the row waits no more, its marks are
// no longer written.
TEST(OpExecutor, a_moves_copy_marks_are_kept_with_its_row_and_handed_to_its_retry) {
  World w(0);
  w.fx.message({.account = "a", .thread = "tm", .mailboxes = {"a|INBOX"}, .message_id = "mv@x"});
  w.fx.exec("UPDATE mailboxes SET uidnext = 40 WHERE id = 'a|Archive'");
  const std::string move = w.op(ops::OpKind::Done, "tm");
  const auto stored_mark = [&] {
    return w.fx.scalar_text("SELECT COALESCE(json_extract(args_json, '$.steps[0].targets[0].copy'), '-') FROM ops "
                            "WHERE id = '" + move + "'");
  };
  std::int64_t uid = 0;
  std::string as_sent;
  KeepCopies keep;
  w.during = [&](ImapStepJob& job) {
    ASSERT_EQ(job.uids.size(), 1u);
    uid = job.uids.front();
    EXPECT_EQ(job.message_ids, (std::map<std::int64_t, std::string>{{uid, "mv@x"}}));
    EXPECT_TRUE(job.copies.empty());
    EXPECT_EQ(job.dest_uid_next, std::optional<std::uint32_t>(40));
    ASSERT_TRUE(job.keep_copies);
    EXPECT_TRUE(job.keep_copies({{uid, StepCopy{StepCopy::State::sent, 1234, 40, std::nullopt}}}));
    as_sent = stored_mark();
  };
  w.answers = {{ImapStepOutcome::Kind::retry, "imap:io: timed out", kNow + 60'000}};
  ASSERT_TRUE(w.block());
  EXPECT_EQ(as_sent, R"({"state":"sent","at":1234,"floor":40})");
  EXPECT_EQ(w.state(move), "pending:1:imap:io: timed out:60000");

  w.sent.clear();
  ASSERT_TRUE(w.block(kNow + 59'999));
  EXPECT_TRUE(w.sent.empty()) << "tried again before the time the step named";

  w.during = [&](ImapStepJob& job) {
    EXPECT_EQ(job.copies, (std::map<std::int64_t, StepCopy>{{uid, {StepCopy::State::sent, 1234, 40, std::nullopt}}}));
    EXPECT_EQ(job.message_ids.size(), 1u);
    EXPECT_TRUE(job.keep_copies({{uid, StepCopy{StepCopy::State::made, 0, std::nullopt, 7}}}));
    keep = job.keep_copies;
  };
  ASSERT_TRUE(w.block(kNow + 60'000));
  ASSERT_EQ(w.sent.size(), 1u);
  EXPECT_EQ(stored_mark(), R"({"state":"made","uid":7})");
  EXPECT_EQ(w.state(move).substr(0, 5), "done:");
  EXPECT_FALSE(keep({{uid, StepCopy{}}})) << "a row done is not written to";
  EXPECT_EQ(stored_mark(), R"({"state":"made","uid":7})");
}

}  // namespace
}  // namespace tevra
