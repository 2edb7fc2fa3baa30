// The account's sync through the program's commands against Dovecot: connecting an account again and
// again, disconnect/connect cycles, a backfill cancel with no backfill running, and what a
// subscribed page hears of a disconnect.
#include <gtest/gtest.h>

#include <chrono>

#include "support/mail_probe.h"
#include "ipc/headless_test_app.h"
#include "peers/dovecot.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::db_count;
using test::raw_message;
using test::eventually;

// A signed-in headless program and a private Dovecot, with the account's connect input at hand.
class Program {
 public:
  Program() : app_(4) {}

  ::testing::AssertionResult start(const std::string& extra_config = {}) {
    auto dv = peers::Dovecot::start({.extra_config = "auth_failure_delay = 0\n" + extra_config});
    if (!dv) return ::testing::AssertionFailure() << dv.error();
    dv_ = std::move(*dv);
    if (!test::start_headless(app_.app())) return ::testing::AssertionFailure() << "setup failed";
    auto signed_in = call("auth_set_cloud_session", {{"session", {{"accessToken", "t"}, {"user", {{"id", "u1"}}}}}});
    if (!signed_in) return ::testing::AssertionFailure() << signed_in.error();
    return ::testing::AssertionSuccess();
  }

  Result<Json> call(const std::string& name, Json args = Json::object()) {
    // A bound far above the usual answer time: a loaded test machine may take seconds.
    return app_.call(name, std::move(args), 60s);
  }

  Result<std::string> connect() {
    Json input = {{"provider", "imap"},      {"email", dv_->user},      {"password", dv_->password},
                  {"imapHost", "localhost"}, {"imapPort", dv_->port()}, {"smtpHost", "localhost"},
                  {"smtpPort", 465},         {"historyDepth", "everything"}};
    auto view = call("mail_connect_password", {{"input", input}});
    if (!view) return fail(view.error());
    return (*view)["id"].get<std::string>();
  }

  std::int64_t messages() { return db_count(db(), "SELECT count(*) FROM messages"); }
  std::filesystem::path db() const { return app_.dir() / "data" / "mail" / "u1" / "mail.db"; }
  peers::Dovecot& dv() { return *dv_; }
  test::HeadlessTestApp& app() { return app_; }

 private:
  test::HeadlessTestApp app_;
  std::unique_ptr<peers::Dovecot> dv_;
};

// Reconnecting cancels the running account task; a cancellation reaching a coroutine
// used to escape it and end the process. Afterwards the account must still sync.
TEST(MailSync, reconnects_and_disconnect_cycles_leave_the_program_alive_and_syncing) {
  Program p;
  // Each reconnect replaces the account task without waiting for it: on a busy machine the replaced
  // tasks' connections are still closing when the next ones open, past Dovecot's default of 10 per
  // user and address. That they all close in the end is checked below.
  ASSERT_TRUE(p.start("mail_max_userip_connections = 200\n"));
  ASSERT_TRUE(p.dv().add_messages("INBOX", {raw_message("one@x", "One", "first")}));
  auto account = p.connect();
  ASSERT_TRUE(account) << account.error();
  ASSERT_TRUE(eventually([&] { return p.messages() == 1; }, 60s)) << "the first sync";

  for (int i = 0; i < 200; ++i) {
    auto again = p.connect();
    ASSERT_TRUE(again) << "reconnect " << i << ": " << again.error();
    ASSERT_EQ(*again, *account);
  }
  for (int i = 0; i < 50; ++i) {
    auto gone = p.call("mail_disconnect", {{"accountId", *account}, {"confirmed", true}});
    ASSERT_TRUE(gone) << "disconnect " << i << ": " << gone.error();
    auto back = p.connect();
    ASSERT_TRUE(back) << "connect " << i << ": " << back.error();
  }

  // Still syncing: mail delivered now arrives without a request.
  ASSERT_TRUE(p.dv().add_messages("INBOX", {raw_message("two@x", "Two", "second")}));
  EXPECT_TRUE(eventually([&] { return db_count(p.db(), "SELECT count(*) FROM messages WHERE message_id = 'two@x'") == 1; },
                         60s))
      << "new mail after the reconnects";

  // No connection of a replaced task is left behind: the running account holds its session and its
  // IDLE connection, the pool perhaps one more.
  std::string who;
  const auto connections = [&] {
    auto out = p.dv().doveadm({"who", "-1"});
    who = out ? *out : out.error();
    std::int64_t n = 0;
    for (std::size_t at = 0; (at = who.find(p.dv().user, at)) != std::string::npos; at += p.dv().user.size()) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return connections() <= 4; }, 60s)) << who;
}

// The cancel flag is the backfill's: cancelling when none runs must not stop the other passes.
TEST(MailSync, cancelling_a_backfill_that_is_not_running_keeps_new_mail_coming) {
  Program p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.dv().add_messages("INBOX", {raw_message("one@x", "One", "first")}));
  auto account = p.connect();
  ASSERT_TRUE(account) << account.error();
  ASSERT_TRUE(eventually([&] { return p.messages() == 1; }, 60s));
  ASSERT_TRUE(eventually([&] { return test::db_text(p.db(), "SELECT sync_state FROM accounts") == "idle"; }, 60s));

  ASSERT_TRUE(p.call("mail_cancel_backfill", {{"accountId", *account}}));
  const auto saved_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.dv().save("INBOX", raw_message("two@x", "Two", "second")));
  ASSERT_TRUE(eventually([&] { return p.messages() == 2; }, 60s)) << "the new message was not stored";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - saved_at);
  std::printf("stored %lld ms after the APPEND\n", static_cast<long long>(took.count()));
}

// A folder deleted on the server takes its messages out of the store, the full-text index and the
// thread lists at the next folder refresh (a new session run, here started by connecting again).
TEST(MailSync, a_folder_gone_from_the_server_leaves_the_index_and_the_thread_lists) {
  Program p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.dv().add_messages("INBOX", {raw_message("one@x", "One", "first")}));
  // A reply in the folder that goes: the thread spans both folders.
  std::string reply = raw_message("gone@x", "Re: One", "zebra");
  reply.insert(0, "In-Reply-To: <one@x>\r\nReferences: <one@x>\r\n");
  ASSERT_TRUE(p.dv().add_messages("Old", {reply}));
  auto account = p.connect();
  ASSERT_TRUE(account) << account.error();
  const char* indexed = "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'zebra'";
  const char* inbox_row_count =
      "SELECT message_count FROM thread_views WHERE mailbox_id IN (SELECT id FROM mailboxes WHERE path = 'INBOX')";
  ASSERT_TRUE(eventually([&] { return db_count(p.db(), indexed) == 1 && db_count(p.db(), inbox_row_count) == 2; }, 60s))
      << "indexed " << db_count(p.db(), indexed) << ", inbox thread count " << db_count(p.db(), inbox_row_count);

  auto deleted = p.dv().doveadm({"mailbox", "delete", "-u", p.dv().user, "Old"});
  ASSERT_TRUE(deleted) << deleted.error();
  auto again = p.connect();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(eventually([&] { return db_count(p.db(), "SELECT count(*) FROM mailboxes WHERE path = 'Old'") == 0; }, 60s));
  EXPECT_TRUE(eventually([&] { return db_count(p.db(), indexed) == 0; }, 60s)) << "still in the full-text index";
  EXPECT_EQ(db_count(p.db(), "SELECT count(*) FROM messages WHERE message_id = 'gone@x'"), 0);
  EXPECT_EQ(db_count(p.db(), inbox_row_count), 1) << "the thread's row still counts the gone reply";
  EXPECT_EQ(db_count(p.db(), "SELECT count(*) FROM thread_views WHERE snippet LIKE '%zebra%'"), 0);
}

// Opening a thread whose body is missing fetches it at once, outside the account task's own body
// prefetch, and names the thread to the page when it is stored.
TEST(MailSync, opening_a_thread_fetches_its_bodies_and_names_it_to_the_page) {
  Program p;
  ASSERT_TRUE(p.start());
  // The prefetch takes the newest bodies first, a few per pass, and of mail years old only the
  // beginning of the text: the oldest of these, m0, can be stored whole only by its opening.
  std::vector<std::string> mail;
  for (int i = 0; i < 150; ++i) {
    std::string m = raw_message("m" + std::to_string(i) + "@x", "Mail " + std::to_string(i), "body " + std::to_string(i));
    char date[64];
    std::snprintf(date, sizeof date, "Date: Mon, 14 Dec %d %02d:%02d:00 +0000", i == 0 ? 2020 : 2026, i / 60, i % 60);
    m.replace(m.find("Date: "), std::string("Date: Mon, 14 Dec 2026 05:00:00 +0000").size(), date);
    mail.push_back(std::move(m));
  }
  ASSERT_TRUE(p.dv().add_messages("INBOX", mail));
  ASSERT_TRUE(p.call("mail_subscribe", Json::parse(R"({"onEvent":"__CHANNEL__:4"})")));
  auto account = p.connect();
  ASSERT_TRUE(account) << account.error();
  ASSERT_TRUE(eventually([&] { return p.messages() == 150; }, 60s));
  const std::string thread = test::db_text(p.db(), "SELECT thread_id FROM messages WHERE message_id = 'm0@x'");
  ASSERT_FALSE(thread.empty());
  ASSERT_NE(test::db_text(p.db(), "SELECT body_state FROM messages WHERE message_id = 'm0@x'"), "full");

  ASSERT_TRUE(p.call("mail_get_thread", {{"threadId", thread}}));
  const auto named = [&] {
    for (const auto& line : p.app().lines()) {
      const Json j = Json::parse(line, nullptr, false);
      if (!j.is_object() || !j.contains("payload")) continue;
      const Json& e = j["payload"];
      if (e.value("kind", "") == "threads_changed" && e["viewKeys"].empty() &&
          e["threadIds"] == Json::array({thread}))
        return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(named, 60s)) << "no threads_changed naming the opened thread";
  EXPECT_EQ(test::db_text(p.db(), "SELECT body_state FROM messages WHERE message_id = 'm0@x'"), "full");
  EXPECT_GT(db_count(p.db(),
                     "SELECT b.last_access_ms FROM bodies b JOIN messages m ON m.id = b.message_id "
                     "WHERE m.message_id = 'm0@x'"),
            0);
}

// A purge changes every list and count the page shows: it hears both.
TEST(MailSync, a_disconnect_tells_a_subscribed_page_threads_changed_and_counts) {
  Program p;
  ASSERT_TRUE(p.start());
  auto account = p.connect();
  ASSERT_TRUE(account) << account.error();
  ASSERT_TRUE(p.call("mail_subscribe", Json::parse(R"({"onEvent":"__CHANNEL__:5"})")));
  const std::size_t before = p.app().lines().size();
  ASSERT_TRUE(p.call("mail_disconnect", {{"accountId", *account}, {"confirmed", true}}));

  bool threads_changed = false, counts = false;
  ASSERT_TRUE(eventually(
      [&] {
        const auto lines = p.app().lines();
        for (std::size_t i = before; i < lines.size(); ++i) {
          const Json j = Json::parse(lines[i], nullptr, false);
          if (!j.is_object() || !j.contains("payload")) continue;
          const Json& e = j["payload"];
          if (e.value("kind", "") == "threads_changed" && e["viewKeys"].empty() && e["threadIds"].empty())
            threads_changed = true;
          if (e.value("kind", "") == "counts" && threads_changed) counts = e["counts"].contains("badge");
        }
        return threads_changed && counts;
      },
      60s))
      << "threads_changed " << threads_changed << ", counts " << counts;
}

}  // namespace
}  // namespace tevra
