// The program's mail path end to end, through the command table with the real setup: a signed-in
// user connects a Dovecot account by password, the account task syncs the inbox into the store,
// fetches the bodies, and IDLE brings in mail delivered afterwards.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "ipc/headless_test_app.h"
#include "support/mail_probe.h"
#include "peers/dovecot.h"
#include "support/sample_mail.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

std::string raw_message(const std::string& id, const std::string& subject, const std::string& body) {
  return "From: Bob <bob@example.test>\r\nTo: alice@example.test\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 05:00:00 +0000\r\nMessage-ID: <" + id +
         ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

// Connects Alice's account on the Dovecot peer, keeping all of its history.
Json connect_input(const peers::Dovecot& dv) {
  return {{"provider", "imap"},      {"email", "alice@example.test"}, {"password", dv.password},
          {"imapHost", "localhost"}, {"imapPort", dv.port()},         {"smtpHost", "localhost"},
          {"smtpPort", 465},         {"historyDepth", "everything"}};
}

std::string text(const std::filesystem::path& db, const char* sql) {
  sqlite3* conn = nullptr;
  std::string out;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(conn, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      if (auto p = sqlite3_column_text(st, 0)) out = reinterpret_cast<const char*>(p);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(conn);
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

TEST(MailFlow, connect_sync_bodies_and_idle_through_the_program) {
  auto dovecot = peers::Dovecot::start({.extra_config = "auth_failure_delay = 0\n"});
  ASSERT_TRUE(dovecot) << dovecot.error();
  auto& dv = **dovecot;
  ASSERT_TRUE(dv.add_messages("INBOX", {raw_message("one@x", "First", "Hello there"),
                                        raw_message("two@x", "Second", "General Kenobi")}));

  test::HeadlessTestApp t(4);
  ASSERT_TRUE(test::start_headless(t.app()));
  // Generous bounds: a loaded test machine may take seconds for what usually takes milliseconds.
  ASSERT_EQ(t.call("auth_set_cloud_session", {{"session", {{"accessToken", "t"}, {"user", {{"id", "u1"}}}}}}, 60s),
            Result<Json>(Json(nullptr)));
  auto view = t.call("mail_connect_password", {{"input", connect_input(dv)}}, 60s);
  ASSERT_TRUE(view) << view.error();
  const std::string account = (*view)["id"];

  const auto db = t.dir() / "data" / "mail" / "u1" / "mail.db";
  EXPECT_TRUE(wait_until([&] { return test::db_count(db, "SELECT count(*) FROM messages") == 2; }, 30s))
      << "the account task did not sync the inbox";
  EXPECT_TRUE(wait_until([&] { return test::db_count(db, "SELECT count(*) FROM messages WHERE body_state = 'full'") == 2; },
                         30s))
      << "the bodies were not fetched";
  auto mailboxes = t.call("mail_list_mailboxes", {{"accountId", account}}, 60s);
  ASSERT_TRUE(mailboxes) << mailboxes.error();
  EXPECT_FALSE(mailboxes->empty());

  // Opening a thread answers its messages with their bodies.
  const std::string thread = text(db, "SELECT thread_id FROM messages WHERE message_id = 'one@x'");
  auto opened = t.call("mail_get_thread", {{"threadId", thread}}, 60s);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_NE(opened->dump().find("Hello there"), std::string::npos) << opened->dump();

  // Mail delivered while the account is idle arrives without a request.
  ASSERT_TRUE(dv.add_messages("INBOX", {raw_message("three@x", "Third", "Later")}));
  EXPECT_TRUE(wait_until([&] { return test::db_count(db, "SELECT count(*) FROM messages") == 3; }, 60s))
      << "new mail did not arrive";

  // Signing out stops the host and its tasks.
  ASSERT_EQ(t.call("auth_set_cloud_session", {{"session", nullptr}}, 60s), Result<Json>(Json(nullptr)));
  EXPECT_EQ(t.call("mail_counts").error(), "mail_not_started");
}

TEST(MailFlow, a_message_nested_seventy_levels_deep_is_listed_and_opens) {
  auto dovecot = peers::Dovecot::start({.extra_config = "auth_failure_delay = 0\n"});
  ASSERT_TRUE(dovecot) << dovecot.error();
  auto& dv = **dovecot;
  ASSERT_TRUE(dv.add_messages("INBOX", {raw_message("one@x", "First", "a"), raw_message("two@x", "Second", "b"),
                                        test::nested_message(70), raw_message("three@x", "Third", "c"),
                                        raw_message("four@x", "Fourth", "d")}));
  test::HeadlessTestApp t(4);
  ASSERT_TRUE(test::start_headless(t.app()));
  ASSERT_EQ(t.call("auth_set_cloud_session", {{"session", {{"accessToken", "t"}, {"user", {{"id", "u1"}}}}}}, 60s),
            Result<Json>(Json(nullptr)));
  auto view = t.call("mail_connect_password", {{"input", connect_input(dv)}}, 60s);
  ASSERT_TRUE(view) << view.error();

  const auto db = t.dir() / "data" / "mail" / "u1" / "mail.db";
  EXPECT_TRUE(wait_until([&] { return test::db_count(db, "SELECT count(*) FROM messages") == 5; }, 30s))
      << "one message blocked the mailbox: " << test::db_count(db, "SELECT count(*) FROM messages");
  EXPECT_TRUE(wait_until([&] { return text(db, "SELECT sync_state FROM accounts") == "idle"; }, 30s))
      << text(db, "SELECT sync_state || ' ' || coalesce(last_error, '') FROM accounts");
  EXPECT_TRUE(wait_until([&] { return test::db_count(db, "SELECT count(*) FROM messages WHERE body_state = 'full'") == 5; },
                         30s));
  const std::string thread = text(db, "SELECT thread_id FROM messages WHERE message_id = 'deep@x'");
  auto opened = t.call("mail_get_thread", {{"threadId", thread}}, 60s);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_NE(opened->dump().find("Deep inside"), std::string::npos) << opened->dump().substr(0, 2000);
  EXPECT_EQ(text(db, "SELECT coalesce(last_error, '') FROM accounts"), "") << "the account stayed connected";

  ASSERT_EQ(t.call("auth_set_cloud_session", {{"session", nullptr}}, 60s), Result<Json>(Json(nullptr)));
}

}  // namespace
}  // namespace tevra
