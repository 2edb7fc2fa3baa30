// A folder the server refuses, or whose work breaks the session, stops only that folder, through
// the real tevra-ipc program against Dovecot behind a proxy that keeps one message of Work back (so
// Work holds a withheld UID) and then refuses Work's SELECT, or the withheld retry's UID SEARCH, in
// the server's stead, or answers BAD to a folder's command, or cuts the connection there. The
// account stays online, a mark-read reaches Dovecot and a queued message the SMTP peer, the
// folder's entry in the folder list carries the server's words, and the account sends the server
// no more than its pace asks for.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/mail_probe.h"
#include "support/mail_program.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The account's loop comes round every few seconds in the foreground; a busy machine gets ten times that.
constexpr auto kReached = 120s;

struct Case {
  std::string what;
  std::string refuse;  // the client commands the proxy refuses
  int refuse_after;    // those that go on first: the first pass's own
};

class Program : public test::MailProgram {
 public:
  ::testing::AssertionResult start(const Case& c, const std::string& words) {
    return start_with({.withhold_fetch = "2", .refuse = c.refuse, .refuse_words = words, .refuse_after = c.refuse_after},
                      3);
  }
  // INBOX holds UID 1 alone, Sent one message, and Work `work` of them; the proxy's `withhold_fetch`
  // names the UID of Work it never answers (one INBOX never reaches while the test runs).
  ::testing::AssertionResult start_with(const peers::ProxyOptions& proxy, int work) {
    if (auto started = MailProgram::start(); !started) return started;
    if (auto added = dv().add_messages("INBOX", {test::raw_message("unread@x", "Unread", "body")}); !added)
      return ::testing::AssertionFailure() << added.error();
    if (auto added = dv().add_messages("Sent", {test::raw_message("sent@x", "Sent before", "body")}); !added)
      return ::testing::AssertionFailure() << added.error();
    if (auto added = dv().add_messages("Work", test::plain_messages(work)); !added)
      return ::testing::AssertionFailure() << added.error();
    if (auto proxied = start_proxy(proxy); !proxied) return proxied;
    if (auto smtp = start_smtp(); !smtp) return smtp;
    if (auto ran = run(); !ran) return ran;
    if (auto fg = call("mail_set_foreground", {{"foreground", true}}); !fg)
      return ::testing::AssertionFailure() << fg.error();
    return ::testing::AssertionSuccess();
  }

  std::string work_error() { return folder_error("Work"); }
  int sent(const std::string& needle) { return proxy_sent(needle); }
  int refused() {
    int n = 0;
    for (const auto& [conn, line] : proxy().received())
      if (line.starts_with("!! refused")) ++n;
    return n;
  }
};

TEST(FolderFaults, a_refused_folder_holding_a_withheld_message_leaves_the_account_working) {
  const std::vector<Case> cases = {
      {"Work's SELECT refused after the first pass", R"(\S+ SELECT "Work".*)", 1},
      {"the withheld retry's UID SEARCH refused", R"(\S+ UID SEARCH UID .*)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string words = "[UNAVAILABLE] Work is being repaired";
    Program p;
    ASSERT_TRUE(p.start(c, words));
    ASSERT_TRUE(eventually([&] { return p.messages() == 4; }, kReached)) << p.messages() << " stored";
    ASSERT_TRUE(eventually([&] { return p.refused() >= 1; }, kReached)) << "the proxy never refused Work";
    ASSERT_TRUE(eventually([&] { return p.work_error().find(words) != std::string::npos; }, kReached))
        << "Work's entry: " << p.work_error();

    EXPECT_GE(p.online_samples(10, 1s), 9) << p.sync_state();
    // The account's actions and outbox go on beside the refused folder.
    const std::string thread = test::db_text(p.db(), "SELECT thread_id FROM messages WHERE message_id = 'unread@x'");
    ASSERT_FALSE(thread.empty());
    auto read = p.call("mail_apply_op", {{"input", {{"kind", "mark_read"}, {"threadIds", {thread}}}}});
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(p.queue_to_bob("While Work is refused"), "");
    EXPECT_TRUE(eventually([&] { return test::on_server(p.dv(), "unread@x") == "INBOX(\\Seen)"; }, kReached))
        << test::on_server(p.dv(), "unread@x");
    EXPECT_TRUE(eventually([&] { return p.smtp_got("While Work is refused"); }, kReached)) << "never sent";
    EXPECT_GE(p.online_samples(10, 500ms), 9) << p.sync_state();
    EXPECT_NE(p.work_error().find(words), std::string::npos) << "Work's entry: " << p.work_error();
    // One line names the account, the folder and the server's words.
    EXPECT_FALSE(p.logged("folder Work: ").empty());
    bool told = false;
    for (const auto& line : p.logged("folder Work: "))
      told = told || (line.find(p.account_id()) != std::string::npos && line.find(words) != std::string::npos);
    EXPECT_TRUE(told);
    EXPECT_EQ(p.heard("offline"), 0) << "the page heard the account go offline";
  }
}

// A folder's command that the server answers BAD, or at which it closes the connection, ends the
// session each time: the second such end sets the folder aside, whichever phase it came in (the
// status poll of Sent, the withheld retry of Work), though the folder's sync goes well in every
// session. From then on the account stays online, acts and sends, new mail still arrives, and the
// folder is tried again only at its growing delay: a few logins a minute at most.
struct Break {
  peers::ProxyOptions proxy;
  std::string folder;  // the folder set aside
  std::string words;   // the start of its entry's words
};

void expect_only_the_folder_is_lost(const Break& c) {
  Program p;
  ASSERT_TRUE(p.start_with(c.proxy, 5));
  ASSERT_TRUE(eventually([&] { return p.messages() == 6; }, kReached)) << p.messages() << " stored";
  // Two sessions end there, the second sets the folder aside; the withheld retry comes every 30 s.
  ASSERT_TRUE(eventually([&] { return p.folder_error(c.folder).find(c.words) != std::string::npos; }, 180s))
      << c.folder << "'s entry: " << p.folder_error(c.folder) << "; " << p.sent(" LOGIN ") << " logins";

  // A minute with the fault on: the account stays online, acts, sends, takes in new mail, and
  // tries the folder again only at its delay.
  const int logins = p.sent(" LOGIN ");
  const auto minute = std::chrono::steady_clock::now() + 60s;
  const std::string thread = test::db_text(p.db(), "SELECT thread_id FROM messages WHERE message_id = 'unread@x'");
  ASSERT_FALSE(thread.empty());
  auto read = p.call("mail_apply_op", {{"input", {{"kind", "mark_read"}, {"threadIds", {thread}}}}});
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(p.queue_to_bob("Beside a broken folder"), "");
  ASSERT_TRUE(p.dv().save("INBOX", test::raw_message("later@x", "Later", "new mail")));
  EXPECT_GE(p.online_samples(20, 1s), 16) << p.sync_state();
  EXPECT_TRUE(eventually([&] { return test::on_server(p.dv(), "unread@x") == "INBOX(\\Seen)"; }, kReached))
      << test::on_server(p.dv(), "unread@x");
  EXPECT_TRUE(eventually([&] { return p.smtp_got("Beside a broken folder"); }, kReached)) << "never sent";
  EXPECT_TRUE(eventually([&] { return p.stored("later@x") == 1; }, kReached)) << "new mail never came";
  std::this_thread::sleep_until(minute);
  // The folder's delay is 30 s, then 60: one more end of a session at most, each with its watcher.
  EXPECT_LE(p.sent(" LOGIN ") - logins, 4) << "logins in the minute after the folder was set aside";
  EXPECT_NE(p.folder_error(c.folder).find(c.words), std::string::npos) << p.folder_error(c.folder);
}

const std::string kSentStatus = R"(\S+ STATUS "?Sent"? .*)";

TEST(FolderBreaks, a_status_poll_answered_bad_every_session_costs_only_its_folder) {
  expect_only_the_folder_is_lost({{.withhold_fetch = "5", .refuse = kSentStatus,
                                   .refuse_words = "Error in IMAP command STATUS", .refuse_bad = true},
                                  "Sent", "STATUS broke the connection: bad response: Error in IMAP command STATUS"});
}

TEST(FolderBreaks, a_connection_cut_at_every_status_poll_costs_only_its_folder) {
  expect_only_the_folder_is_lost(
      {{.drop = kSentStatus, .withhold_fetch = "5"}, "Sent", "STATUS broke the connection: connection lost"});
}

TEST(FolderBreaks, a_withheld_retry_answered_bad_every_session_costs_only_its_folder) {
  expect_only_the_folder_is_lost({{.withhold_fetch = "5", .refuse = R"(\S+ UID SEARCH UID .*)",
                                   .refuse_words = "Error in IMAP command UID SEARCH", .refuse_bad = true},
                                  "Work", "UID SEARCH broke the connection: bad response: Error in IMAP command UID SEARCH"});
}

}  // namespace
}  // namespace tevra
