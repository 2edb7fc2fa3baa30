// Unread counts per view and the mailbox list.
#include <gtest/gtest.h>

#include "mail/sync/counts.h"
#include "support/mail_fixture.h"
#include "support/statement_cost.h"

namespace tevra {
namespace {

class Counts : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.account("a1");
    fx.account("a2");
    in1 = fx.mailbox("a1", "INBOX", "inbox");
    in2 = fx.mailbox("a2", "INBOX", "inbox");
  }
  void thread(const std::string& account, const std::string& id, const std::string& mailbox, const std::string& tab,
              bool unread) {
    fx.message({.account = account, .thread = id, .mailboxes = {mailbox}, .subject = id, .flags = unread ? 0 : 1,
                .tab = tab});
  }
  MailCounts counts() {
    auto c = compute_counts(fx.store());
    if (!c) throw std::runtime_error(c.error().text());
    return *c;
  }
  test::MailFixture fx;
  std::string in1, in2;
};

TEST_F(Counts, nothing_unread_still_counts_outbox_and_operations) {
  thread("a1", "t1", in1, "personal", false);
  fx.outbox("o1", "a1", std::nullopt, "pending");
  fx.outbox("o2", "a1", std::nullopt, "unconfirmed");
  fx.outbox("o3", "a1", std::nullopt, "failed");
  const std::vector<std::pair<std::string, std::string>> ops = {
      {"pending", R"({"system":false})"}, {"in_flight", "{}"}, {"pending", R"({"system":true})"},
      {"failed", "{}"}, {"done", "{}"}};
  int n = 0;
  for (const auto& [state, args] : ops)
    fx.exec("INSERT INTO ops (id, account_id, kind, thread_ids_json, args_json, undo_json, state, attempts, "
            "not_before_ms, created_at_ms) VALUES ('op" + std::to_string(n++) + "', 'a1', 'done', '[]', '" + args +
            "', '[]', '" + state + "', 0, 0, 0)");
  const MailCounts c = counts();
  EXPECT_TRUE(c.by_view_key.empty());
  EXPECT_EQ(c.badge, 0);
  EXPECT_EQ(c.outbox, 2);
  EXPECT_EQ(c.pending_ops, 2);
  EXPECT_EQ(serialize_mail_counts(c).dump(),
            R"({"byViewKey":{},"badge":0,"outbox":2,"pendingOps":2,"waitingOps":[]})");
}

// The user's pending actions that have failed at least once are named with their words, oldest
// first and a few at most; the system's, those not yet tried, and those done or failed for good are
// not. Texts that don't read as JSON leave the row named, without a subject.
TEST_F(Counts, pending_actions_that_failed_once_are_named_with_their_words) {
  fx.message({.account = "a1", .thread = "t1", .mailboxes = {in1}, .subject = "Lunch?"});
  struct Row {
    const char* id;
    const char* state;
    int attempts;
    const char* error;  // SQL
    const char* args;
    const char* threads;
    std::int64_t created;
  };
  const Row rows[] = {
      {"timed-out", "pending", 2, "'imap:io: timed out'", "{}", "[\"t1\"]", 20},
      {"running", "in_flight", 1, "'imap:connection lost'", R"({"system":false})", "[\"gone\"]", 10},
      {"odd-threads", "pending", 1, "'uidvalidity_changed'", "{}", "[\"t1\"", 30},
      {"odd-args", "pending", 1, "'imap:io: timed out'", "{\"system\": ", "[]", 40},
      {"untried", "pending", 0, "NULL", "{}", "[\"t1\"]", 1},
      {"system", "pending", 3, "'imap:io: timed out'", R"({"system":true})", "[\"t1\"]", 2},
      {"failed", "failed", 1, "'imap:no'", "{}", "[\"t1\"]", 3},
      {"done", "done", 1, "NULL", "{}", "[\"t1\"]", 4},
  };
  for (const Row& r : rows)
    fx.exec(std::string("INSERT INTO ops (id, account_id, kind, thread_ids_json, args_json, undo_json, state, "
                        "attempts, last_error, not_before_ms, created_at_ms) VALUES ('") +
            r.id + "', 'a1', 'mark_read', '" + r.threads + "', '" + r.args + "', NULL, '" + r.state + "', " +
            std::to_string(r.attempts) + ", " + r.error + ", 5000, " + std::to_string(r.created) + ")");
  const MailCounts c = counts();
  EXPECT_EQ(c.pending_ops, 5);
  EXPECT_EQ(serialize_mail_counts(c)["waitingOps"].dump(),
            R"([{"opId":"running","kind":"mark_read","subject":null,"attempts":1,"lastError":"imap:connection lost","notBeforeMs":5000},)"
            R"({"opId":"timed-out","kind":"mark_read","subject":"Lunch?","attempts":2,"lastError":"imap:io: timed out","notBeforeMs":5000},)"
            R"({"opId":"odd-threads","kind":"mark_read","subject":null,"attempts":1,"lastError":"uidvalidity_changed","notBeforeMs":5000},)"
            R"({"opId":"odd-args","kind":"mark_read","subject":null,"attempts":1,"lastError":"imap:io: timed out","notBeforeMs":5000}])");

  // However many wait, the counts name the oldest few.
  for (int i = 0; i < 20; ++i)
    fx.exec("INSERT INTO ops (id, account_id, kind, thread_ids_json, args_json, state, attempts, last_error, "
            "not_before_ms, created_at_ms) VALUES ('more" + std::to_string(i) + "', 'a1', 'done', '[]', '{}', "
            "'pending', 1, 'imap:io: timed out', 0, " + std::to_string(100 + i) + ")");
  const MailCounts many = counts();
  EXPECT_EQ(many.pending_ops, 25);
  ASSERT_EQ(many.waiting_ops.size(), static_cast<std::size_t>(kWaitingOpsNamed));
  EXPECT_EQ(many.waiting_ops.front().op_id, "running");
  EXPECT_EQ(many.waiting_ops.back().op_id, "more5");
}

// Arguments that are not JSON (a damaged row the executor has not marked failed yet) count as an
// ordinary pending operation instead of failing the counts.
TEST_F(Counts, operations_whose_arguments_do_not_read_are_counted_past) {
  thread("a1", "t1", in1, "personal", true);
  for (const char* args : {"'{\"system\": '", "'not json'", "''", "X'00ff'", "'{\"system\":true}'"}) {
    SCOPED_TRACE(args);
    fx.exec("DELETE FROM ops");
    fx.exec("INSERT INTO ops (id, account_id, kind, thread_ids_json, args_json, undo_json, state, attempts, "
            "not_before_ms, created_at_ms) VALUES ('ok', 'a1', 'done', '[]', '{}', '[]', 'pending', 0, 0, 0), "
            "('bad', 'a1', 'done', '[]', " + std::string(args) + ", '[]', 'pending', 0, 0, 0)");
    auto c = compute_counts(fx.store());
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->pending_ops, std::string(args).find("true") != std::string::npos ? 1 : 2);
    EXPECT_EQ(c->badge, 1);
  }
}

TEST_F(Counts, unified_views_sum_over_accounts_and_badge_is_personal_inbox) {
  for (int i = 0; i < 2; ++i) thread("a1", "x" + std::to_string(i), in1, "personal", true);
  for (int i = 0; i < 3; ++i) thread("a2", "y" + std::to_string(i), in2, "personal", true);
  thread("a2", "z", in2, "custom:news", true);
  thread("a2", "read", in2, "personal", false);
  const MailCounts c = counts();
  EXPECT_EQ(c.by_view_key.at("unified:inbox"), 6);
  EXPECT_EQ(c.by_view_key.at("unified:inbox|personal"), 5);
  EXPECT_EQ(c.by_view_key.at("unified:inbox|custom:news"), 1);
  EXPECT_EQ(c.by_view_key.at("mailbox:" + in1), 2);
  EXPECT_EQ(c.by_view_key.at("mailbox:" + in2), 4);
  EXPECT_EQ(c.by_view_key.at("mailbox:" + in2 + "|personal"), 3);
  EXPECT_EQ(c.badge, 5);
  EXPECT_EQ(c.by_view_key.size(), 8u);
  // Keys come out in byte order.
  const auto j = serialize_mail_counts(c);
  std::vector<std::string> keys;
  for (auto it = j["byViewKey"].begin(); it != j["byViewKey"].end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(Counts, badge_ignores_custom_tabs) {
  thread("a1", "t", in1, "custom:work", true);
  const MailCounts c = counts();
  EXPECT_EQ(c.by_view_key.at("unified:inbox"), 1);
  EXPECT_EQ(c.badge, 0);
}

TEST_F(Counts, mailbox_list_orders_by_path_and_reads_unknown_roles_as_custom) {
  const auto work = fx.mailbox("a1", "Work", "custom");
  const auto odd = fx.mailbox("a1", "Archive", "archive");
  fx.exec("UPDATE mailboxes SET role = 'weird' WHERE id = '" + odd + "'");
  thread("a1", "t1", in1, "personal", true);
  thread("a1", "t2", in1, "personal", false);
  thread("a1", "t3", work, "personal", false);
  auto list = list_mailboxes(fx.store(), "a1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].path, "Archive");
  EXPECT_EQ((*list)[0].role, MailboxRole::Custom);
  EXPECT_EQ((*list)[0].total, 0);
  EXPECT_EQ(mailbox_view_json((*list)[1]).dump(),
            R"({"id":"a1|INBOX","accountId":"a1","name":"INBOX","path":"INBOX","role":"inbox","unread":1,"total":2,"lastError":null,"tryPending":false})");
  EXPECT_EQ((*list)[2].unread, 0);
  EXPECT_EQ((*list)[2].total, 1);
  auto none = list_mailboxes(fx.store(), "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The counts go out after every change and the mailbox list with every run of
// an account: their unread figures scan the index of unread rows alone, not a
// thread_views row per unread thread (160 ms at 300,000 messages).
TEST_F(Counts, unread_figures_read_the_unread_index_alone) {
  for (int i = 0; i < 50; ++i) thread("a1", "t" + std::to_string(i), in1, "personal", i % 2 == 0);
  struct Case {
    const char* name;
    std::string_view sql;
    std::vector<ops::SqlValue> values;
  };
  const Case cases[] = {{"counts", kUnreadCountsSql, {}}, {"mailbox list", kMailboxListSql, {std::string("a1")}}};
  for (const auto& c : cases) {
    auto conn = fx.store().read();
    const auto cost = test::statement_cost(*conn, c.sql, c.values);
    EXPECT_NE(cost.plan.find("USING COVERING INDEX tv_unread"), std::string::npos) << c.name << "\n" << cost.plan;
  }
}

}  // namespace
}  // namespace tevra
