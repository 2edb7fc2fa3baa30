#include <gtest/gtest.h>

#include <fstream>

#include "mail/accounts/account_fixture.h"
#include "mail/accounts/disconnect.h"
#include "mail/store/eviction.h"
#include "mail/store/kv.h"

namespace tevra {
namespace {

struct DisconnectFixture : test::AccountHostFixture {
  const std::string a = "imap:ann@x.org";
  const std::string b = "imap:bob@x.org";

  void SetUp() override {
    AccountHostFixture::SetUp();
    ASSERT_TRUE(connect("ann@x.org", "secret-a"));
    ASSERT_TRUE(connect("bob@x.org", "secret-b"));
    for (const auto& id : {a, b}) fill(id);
    (void)event_kinds();
  }

  // Rows, keys and files of one account, in every table the purge must reach.
  void fill(const std::string& id) {
    auto fx = db();
    auto inbox = fx.mailbox(id, "INBOX", "inbox");
    auto msg = fx.message({.account = id, .thread = id + "-t", .mailboxes = {inbox}, .subject = "hello"});
    fx.exec("INSERT INTO messages_fts (rowid, subject) VALUES (" + std::to_string(msg) + ", 'hello')");
    fx.body(msg, "text");
    fx.attachment(msg, "a.pdf");
    fx.exec("INSERT INTO ops (id, account_id, kind, thread_ids_json, not_before_ms, created_at_ms) VALUES ('op-" +
            id + "', '" + id + "', 'done', '[]', 0, 0)");
    fx.exec("INSERT INTO drafts (id, account_id, json, updated_at_ms) VALUES ('d-" + id + "', '" + id +
            "', '{}', 0)");
    fx.kv("mail_draft_uploaded:d-" + id, "1");
    fx.kv("mail_draft_server_delete:" + id + ":42", "{}");
    fx.kv("mail_draft_asked:" + id + ":d1@x.org", "{}");
    fx.kv("mail_send_graph:" + id, "1");
    fx.kv("flagdiff:" + id + "|INBOX", "7");
    fx.kv("flagcheck:" + id + "|INBOX", "2 1 0");
    fx.kv("header_breaks:" + id + "|INBOX", "4:5/1");
    fx.kv("placeholder_copies_from:" + id + "|INBOX", "12");
    fx.kv("backfill_owed:" + id, R"({"folders":[")" + id + R"(|INBOX"],"shown":0.5})");
    auto files = account_files_dir(store()->folder, id);
    std::filesystem::create_directories(files);
    std::ofstream(files / "blob") << "x";
  }
  void outbox(const std::string& id, const std::string& row, const std::string& state) {
    db().exec("INSERT INTO outbox (id, account_id, mime, state, not_before_ms, created_at_ms) VALUES ('" + row +
              "', '" + id + "', x'00', '" + state + "', 0, 0)");
    db().kv("outbox_envelope:" + row, R"({"from":"x@x.org","to":["y@x.org"]})");
  }
  std::int64_t rows_of(const std::string& id) {
    std::int64_t n = 0;
    for (const char* table : {"accounts", "mailboxes", "messages", "threads", "thread_views", "ops", "outbox", "drafts"}) {
      std::string col = std::string(table) == "accounts" ? "id" : "account_id";
      n += db().scalar(std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + col + " = '" + id + "'");
    }
    return n;
  }
  std::int64_t keys_of(const std::string& id) {
    return db().scalar("SELECT COUNT(*) FROM kv WHERE instr(key, '" + id + "') > 0");
  }
};

TEST_F(DisconnectFixture, unsent_mail_asks_for_confirmation_and_changes_nothing) {
  for (auto [row, state] : {std::pair{"o1", "pending"}, {"o2", "pending"}, {"o3", "pending"}, {"o4", "in_flight"},
                            {"o5", "sent"}}) {
    outbox(a, row, state);
  }
  auto before = rows_of(a);
  auto r = disconnect_account(host, a, false, &bus);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(disconnect_outcome_json(*r), Json::parse(R"({"status":"needs_confirm","unsent":4})"));
  EXPECT_EQ(rows_of(a), before);
  EXPECT_FALSE(recorder.tasks[0]->cancelled);
  EXPECT_TRUE(event_kinds().empty());
}

TEST_F(DisconnectFixture, confirmed_purge_removes_everything_of_the_account_only) {
  outbox(a, "o1", "pending");
  outbox(b, "o2", "sent");  // all sent: no confirmation needed
  auto b_rows = rows_of(b);
  auto b_keys = keys_of(b);
  auto r = disconnect_account(host, a, true, &bus, [](MailStore&) -> Result<Json> { return Json{{"badge", 0}}; });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(disconnect_outcome_json(*r), Json::parse(R"({"status":"purged"})"));

  EXPECT_EQ(rows_of(a), 0);
  EXPECT_EQ(keys_of(a), 0);
  // The envelopes of the account's sends go with its rows; the other account's stays.
  EXPECT_EQ(db().scalar_text("SELECT group_concat(key) FROM kv WHERE key LIKE 'outbox_envelope:%'"),
            "outbox_envelope:o2");
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM attachments"), 1);
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM bodies"), 1);
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'hello'"), 1);
  EXPECT_FALSE(std::filesystem::exists(account_files_dir(store()->folder, a)));
  EXPECT_FALSE(credential(a));
  // The task was stopped and waited for before anything was deleted.
  EXPECT_TRUE(recorder.tasks[0]->cancelled);
  EXPECT_EQ(recorder.tasks[0]->waits, 1);
  EXPECT_EQ(event_kinds(), (std::vector<std::string>{"threads_changed", "counts"}));

  // The other account is untouched, and disconnect_outcome of bob needs no confirmation.
  EXPECT_EQ(rows_of(b), b_rows);
  EXPECT_EQ(keys_of(b), b_keys);
  EXPECT_EQ(password_of(b), "secret-b");
  EXPECT_TRUE(std::filesystem::exists(account_files_dir(store()->folder, b)));
  EXPECT_TRUE(disconnect_account(host, b, false, &bus));
}

TEST_F(DisconnectFixture, draft_markers_go_by_exact_key) {
  // A draft of another account whose id begins with this account's draft id keeps its marker.
  db().kv("mail_draft_uploaded:d-" + a + "x", "1");
  ASSERT_TRUE(disconnect_account(host, a, true, &bus));
  EXPECT_EQ(kv_get(*store(), "mail_draft_uploaded:d-" + a + "x")->value_or(""), "1");
  EXPECT_FALSE(*kv_get(*store(), "mail_draft_uploaded:d-" + a));
}

TEST_F(DisconnectFixture, a_retry_after_a_half_done_disconnect_finishes_it) {
  secrets->refuse_remove = {mail_credential_user("u", a)};
  auto first = disconnect_account(host, a, true, &bus);
  EXPECT_EQ(first.error(), "failed to delete keychain secret");  // reported, not "purged"
  EXPECT_EQ(rows_of(a), 0);
  EXPECT_EQ(password_of(a), "secret-a");

  secrets->refuse_remove.clear();
  auto retry = disconnect_account(host, a, true, &bus);
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_FALSE(credential(a));
  EXPECT_EQ(disconnect_account(host, a, true, &bus).error(), "account_not_found");
}

TEST_F(DisconnectFixture, leftovers_of_a_gone_row_are_cleaned) {
  // As a disconnect leaves it when it stops right after its row transaction.
  db().exec("DELETE FROM kv WHERE key = 'mail_draft_uploaded:d-" + a + "'");
  db().exec("DELETE FROM accounts WHERE id = '" + a + "'");
  auto r = disconnect_account(host, a, false, &bus);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(keys_of(a), 0);
  EXPECT_FALSE(std::filesystem::exists(account_files_dir(store()->folder, a)));
  EXPECT_FALSE(credential(a));
}

TEST_F(DisconnectFixture, refusals) {
  EXPECT_EQ(disconnect_account(host, "  ", true, &bus).error(), "invalid_id");
  EXPECT_EQ(disconnect_account(host, "imap:nobody@x.org", true, &bus).error(), "account_not_found");
  stop_mail_host(host);
  EXPECT_EQ(disconnect_account(host, a, true, &bus).error(), "mail_not_started");
}

}  // namespace
}  // namespace tevra
