// A folder the server refuses stops only that folder, through the real tevra-ipc program against
// Dovecot behind a proxy that keeps one message of Work back (so Work holds a withheld UID) and
// then refuses Work's SELECT, or the withheld retry's UID SEARCH, in the server's stead. The
// account stays online, a mark-read reaches Dovecot and a queued message the SMTP peer, and the
// folder's entry in the folder list carries the server's words.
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
    if (auto started = MailProgram::start(); !started) return started;
    if (auto added = dv().add_messages("INBOX", {test::raw_message("unread@x", "Unread", "body")}); !added)
      return ::testing::AssertionFailure() << added.error();
    if (auto added = dv().add_messages("Work", test::plain_messages(3)); !added)
      return ::testing::AssertionFailure() << added.error();
    // UID 2 of Work is never answered; INBOX holds UID 1 alone.
    if (auto proxied = start_proxy({.withhold_fetch = "2", .refuse = c.refuse, .refuse_words = words,
                                    .refuse_after = c.refuse_after});
        !proxied)
      return proxied;
    if (auto smtp = start_smtp(); !smtp) return smtp;
    if (auto ran = run(); !ran) return ran;
    if (auto fg = call("mail_set_foreground", {{"foreground", true}}); !fg)
      return ::testing::AssertionFailure() << fg.error();
    return ::testing::AssertionSuccess();
  }

  // Work's entry in the folder list: its lastError, "null", or "" when there is no such entry.
  std::string work_error() {
    auto boxes = call("mail_list_mailboxes", {{"accountId", account_id()}});
    if (!boxes) return "";
    for (const Json& b : *boxes)
      if (b.value("path", "") == "Work") return b.contains("lastError") ? b["lastError"].dump() : "";
    return "";
  }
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
    ASSERT_TRUE(eventually([&] { return p.messages() == 3; }, kReached)) << p.messages() << " stored";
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

}  // namespace
}  // namespace tevra
