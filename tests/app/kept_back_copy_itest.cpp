// A message moved into a folder whose server copy the server keeps back, through the real tevra-ipc
// program against Dovecot behind a proxy that leaves out the FETCH answers of the copy's UID: the
// message stays listed in the folder with its downloaded body through Sync now and the folder's
// opening, and once the server answers, the copy takes its place: one message, its body kept.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/mail_probe.h"
#include "support/mail_program.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::db_count;
using test::db_text;
using test::eventually;

// A pass of the account's loop takes seconds; the withheld retry comes every 30 s. A busy machine
// gets ten times that.
constexpr auto kPass = 120s;
constexpr auto kRetried = 300s;

class Program : public test::MailProgram {
 public:
  std::string work() const { return account_id() + "|Work"; }
  // Passes over Work begun so far: its SELECTs.
  int work_selects() {
    int n = 0;
    for (const auto& [conn, line] : proxy().received()) n += line.find(" SELECT \"Work\"") != std::string::npos;
    return n;
  }
  // Whether the pass over Work that SELECT number `n` began has ended: its connection has gone on
  // to a command past Work's own search and fetches.
  bool work_pass_ended(int n) {
    int seen = 0, conn_of_pass = 0;
    for (const auto& [conn, line] : proxy().received()) {
      if (line.starts_with("!!")) continue;
      if (seen < n) {
        if (line.find(" SELECT \"Work\"") != std::string::npos && ++seen == n) conn_of_pass = conn;
        continue;
      }
      if (conn == conn_of_pass && line.find(" UID SEARCH ") == std::string::npos &&
          line.find(" UID FETCH ") == std::string::npos)
        return true;
    }
    return false;
  }
  // Asks as `cmd` does (Sync now, the folder's opening), then waits for the next pass over Work to end.
  ::testing::AssertionResult pass_over_work(const std::string& cmd, const Json& args) {
    const int selects = work_selects();
    if (auto r = call(cmd, args); !r) return ::testing::AssertionFailure() << cmd << ": " << r.error();
    if (!eventually([&] { return work_pass_ended(selects + 1); }, kPass))
      return ::testing::AssertionFailure() << "no pass over Work ended after " << cmd;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult sync_now() { return pass_over_work("mail_sync_now", {{"accountId", account_id()}}); }
  // Whether the page lists the moved message's thread in Work.
  bool listed_in_work(const std::string& thread) {
    auto page = call("mail_list_threads", {{"input", {{"view", {{"kind", "mailbox"}, {"mailboxId", work()}}},
                                                      {"limit", 100}}}});
    if (!page) return false;
    for (const Json& row : (*page)["rows"])
      if (row.value("threadId", "") == thread) return true;
    return false;
  }
  // The reader's answer for the thread's message: "bodyState/text", the text without its line end.
  std::string body(const std::string& thread) {
    auto opened = call("mail_get_thread", {{"threadId", thread}});
    if (!opened || !opened->is_object() || (*opened)["messages"].empty()) return "no answer";
    const Json& m = (*opened)["messages"][0];
    const Json text = m.value("text", Json(nullptr));
    std::string shown = text.is_string() ? text.get<std::string>() : "-";
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    return m.value("bodyState", "") + "/" + shown;
  }
  std::int64_t withheld_count() {
    auto accounts = call("mail_list_accounts", Json::object());
    if (!accounts || accounts->empty()) return -1;
    return accounts->at(0).value("withheldCount", std::int64_t{-1});
  }
  // Work's memberships of the moved message: its UID there, "p" for a placeholder.
  std::string in_work() {
    return db_text(db(), "SELECT COALESCE(group_concat(CASE WHEN mm.uid > 0 THEN mm.uid ELSE 'p' END, ','), '') "
                         "FROM message_mailboxes mm JOIN messages m ON m.id = mm.message_id WHERE m.message_id = "
                         "'moved@x' AND mm.mailbox_id = '" + work() + "'");
  }
};

// Work holds five messages, so the copy of the moved one is UID 6 there, the UID whose FETCH answers
// the proxy leaves out; the inbox holds the moved message alone.
TEST(KeptBackCopy, a_moved_message_whose_copy_is_kept_back_stays_with_its_body_until_the_copy_comes) {
  Program p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.dv().add_messages("Work", test::plain_messages(5)));
  ASSERT_TRUE(p.dv().add_messages("INBOX", {test::raw_message("moved@x", "Moved", "The moved body")}));
  ASSERT_TRUE(p.start_proxy({.withhold_fetch = "6"}));
  ASSERT_TRUE(p.run());
  ASSERT_TRUE(p.call("mail_set_foreground", {{"foreground", true}}));
  ASSERT_TRUE(eventually([&] { return p.messages() == 6; }, kPass)) << p.messages() << " stored";
  const std::string thread = db_text(p.db(), "SELECT thread_id FROM messages WHERE message_id = 'moved@x'");
  ASSERT_FALSE(thread.empty());
  ASSERT_TRUE(eventually([&] { return p.body(thread) == "full/The moved body"; }, kPass)) << p.body(thread);
  const std::string row = db_text(p.db(), "SELECT id FROM messages WHERE message_id = 'moved@x'");

  auto moved = p.call("mail_apply_op", {{"input", {{"kind", "move"}, {"threadIds", {thread}},
                                                   {"args", {{"mailboxId", p.work()}}}}}});
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_TRUE(eventually([&] { return test::on_server(p.dv(), "moved@x") == "Work()"; }, kPass))
      << test::on_server(p.dv(), "moved@x");
  ASSERT_TRUE(eventually([&] { return db_count(p.db(), "SELECT count(*) FROM ops WHERE state != 'done'") == 0; },
                         kPass));

  // A pass over Work asks for the copy and is left without it; the next ones find it still kept back.
  ASSERT_TRUE(p.sync_now());
  ASSERT_TRUE(eventually([&] { return p.withheld_count() == 1; }, kPass)) << p.withheld_count();
  ASSERT_TRUE(p.sync_now());
  ASSERT_TRUE(p.pass_over_work("mail_open_folder", {{"mailboxId", p.work()}}));
  EXPECT_EQ(p.in_work(), "p") << "the moved message left Work";
  EXPECT_TRUE(p.listed_in_work(thread));
  EXPECT_EQ(p.body(thread), "full/The moved body");
  EXPECT_EQ(p.stored("moved@x"), 1);
  EXPECT_EQ(p.withheld_count(), 1);

  // The server answers at last: the copy takes the placeholder's place in the same message row.
  ASSERT_TRUE(p.proxy().arm(false));
  EXPECT_TRUE(eventually([&] { return p.in_work() == "6" && p.withheld_count() == 0; }, kRetried))
      << "Work holds " << p.in_work() << ", " << p.withheld_count() << " withheld";
  EXPECT_EQ(p.stored("moved@x"), 1);
  EXPECT_EQ(db_text(p.db(), "SELECT id FROM messages WHERE message_id = 'moved@x'"), row);
  EXPECT_TRUE(p.listed_in_work(thread));
  EXPECT_EQ(p.body(thread), "full/The moved body");
  EXPECT_EQ(p.messages(), 6);
  EXPECT_EQ(p.heard("offline"), 0);
}

}  // namespace
}  // namespace tevra
