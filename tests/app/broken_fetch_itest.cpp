// A message whose fetch breaks the connection (a server that drops it whenever it must read that
// message's file), through the real tevra-ipc program against Dovecot behind a proxy that cuts every
// connection whose UID FETCH reads the message: it costs that message alone. The mail beside it is
// stored, the account stays online with no words on the folder, the message is told as kept back
// (its header) or as not sent (its body) and never stored empty, the sessions it ends come no faster
// than its own pace, each is told with its folder, and it is stored once the server sends it.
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

// The program asks again for what it kept back every 30 s; the waits for it leave a busy machine ten
// times that.
constexpr auto kRetried = 300s;

class Program : public test::MailProgram {
 public:
  // tevra-ipc with one account on a Dovecot holding `messages` plain ones, through a proxy cutting
  // the connection on fetches that read message `uid` (with `bodies_only`, only its body).
  ::testing::AssertionResult start(int messages, std::uint32_t uid, bool bodies_only) {
    if (auto started = MailProgram::start(); !started) return started;
    if (auto added = dv().add_messages("INBOX", test::plain_messages(messages)); !added)
      return ::testing::AssertionFailure() << added.error();
    if (auto proxied = start_proxy({.drop_fetch_uid = uid, .drop_fetch_bodies_only = bodies_only}); !proxied)
      return proxied;
    return run();
  }
  std::int64_t held_uid(std::uint32_t uid) {
    return db_count(db(), "SELECT COUNT(*) FROM message_mailboxes WHERE uid = " + std::to_string(uid));
  }
  std::string withheld() {
    return db_text(db(), "SELECT COALESCE(group_concat(r, ','), '') FROM (SELECT first_uid || ':' || last_uid AS r "
                         "FROM withheld_ranges ORDER BY first_uid)");
  }
  std::int64_t withheld_count() {
    auto now = call("mail_list_accounts", Json::object());
    if (!now || now->empty()) return -1;
    return now->at(0).value("withheldCount", std::int64_t{-1});
  }
  // Connections the proxy cut.
  int cuts() { return proxy_sent("!! dropped"); }
  std::string body_state(std::uint32_t uid) {
    return db_text(db(), "SELECT m.body_state FROM messages m JOIN message_mailboxes mm ON mm.message_id = m.id "
                         "WHERE mm.uid = " + std::to_string(uid));
  }
  std::string thread_of(std::uint32_t uid) {
    return db_text(db(), "SELECT m.thread_id FROM messages m JOIN message_mailboxes mm ON mm.message_id = m.id "
                         "WHERE mm.uid = " + std::to_string(uid));
  }
  // The reader's answer for the message stored under `uid`: "bodyState/bodyMissing" ("-" for none).
  std::string reader(std::uint32_t uid) { return first_body(thread_of(uid)); }
  // How many events the page has heard so far.
  std::size_t events_heard() {
    (void)ipc().wait_event([](const Json&) { return false; }, 200ms);  // reads what has come so far
    return ipc().events().size();
  }
  // The threads_changed events heard from the `from`-th on that name `thread`.
  int named(const std::string& thread, std::size_t from) {
    (void)events_heard();
    const auto events = ipc().events();
    int n = 0;
    for (std::size_t i = from; i < events.size(); ++i) {
      const Json& e = events[i];
      if (!e.contains("payload") || e["payload"].value("kind", "") != "threads_changed") continue;
      for (const Json& id : e["payload"].value("threadIds", Json::array()))
        if (id == thread) ++n;
    }
    return n;
  }
  // Whether every session a folder ended was told with that folder's name.
  ::testing::AssertionResult ends_named() {
    const auto ends = logged("the session ended on folder");
    if (ends.empty()) return ::testing::AssertionFailure() << "no session ended on a folder";
    for (const std::string& line : ends)
      if (line.find("on folder " + account_id() + "|INBOX (") == std::string::npos)
        return ::testing::AssertionFailure() << line;
    return ::testing::AssertionSuccess();
  }
};

// Three messages are stored; then two arrive together, the first of them (UID 4) one whose every
// header fetch cuts the connection. UID 5 is stored, UID 4 is narrowed down and kept back, and is
// stored once the server sends it.
TEST(BrokenFetch, a_message_whose_header_fetch_breaks_the_connection_costs_only_itself) {
  Program p;
  ASSERT_TRUE(p.start(3, 4, false));
  ASSERT_TRUE(eventually([&] { return p.messages() == 3; }, 120s)) << p.messages() << " stored";
  ASSERT_EQ(p.cuts(), 0);

  ASSERT_TRUE(p.dv().add_messages("INBOX", {test::raw_message("new1@x", "New 1", "first new"),
                                            test::raw_message("new2@x", "New 2", "second new")}));
  EXPECT_TRUE(eventually([&] { return p.held_uid(5) == 1; }, 90s)) << "the message after it was not stored";
  EXPECT_GE(p.online_samples(10, 1s), 8) << p.sync_state();
  // Narrowed down to UID 4, whose own fetch then ended two sessions: each fetch asked apart ended one,
  // after the first that asked for both.
  ASSERT_TRUE(eventually([&] { return !p.logged("its own fetch has done so 2 times").empty(); }, 90s))
      << testing::PrintToString(p.logged("header fetch"));
  const int narrowed = p.cuts();
  EXPECT_LE(narrowed, 4) << "sessions ended before UID 4 was narrowed down";
  EXPECT_EQ(p.withheld(), "4:4");
  EXPECT_EQ(p.withheld_count(), 1) << "the account's answer does not say a message is kept back";
  EXPECT_EQ(p.held_uid(4), 0) << "stored without its header";
  EXPECT_EQ(p.messages(), 4);
  EXPECT_EQ(p.folder_error("INBOX"), "null") << "the folder carries words for one message";
  EXPECT_TRUE(p.ends_named());

  // Kept back, it is asked again at the retry's pace, alone: no faster than that it ends a session,
  // and the account stays online meanwhile.
  EXPECT_GE(p.online_samples(10, 2s), 8) << p.sync_state();
  EXPECT_LE(p.cuts() - narrowed, 1) << "sessions ended faster than the retry's pace";
  EXPECT_EQ(p.folder_error("INBOX"), "null");

  // The server sends it at last: it is stored, once, with its header.
  ASSERT_TRUE(p.proxy().arm(false));
  EXPECT_TRUE(eventually([&] { return p.held_uid(4) == 1 && p.withheld().empty(); }, kRetried))
      << p.withheld() << " withheld";
  EXPECT_EQ(p.messages(), 5);
  for (const char* id : {"new1@x", "new2@x"}) EXPECT_EQ(p.stored(id), 1) << id;
  EXPECT_EQ(p.withheld_count(), 0);
  EXPECT_EQ(p.heard("offline"), 0) << "the account went offline";
  EXPECT_EQ(db_count(p.db(), "SELECT count(*) FROM accounts WHERE last_error IS NOT NULL"), 0);
}

// UID 2's body fetch cuts the connection: the bodies beside it are stored, the reader says the server
// did not send it (not that the account is offline), and it is stored once the server sends it, the
// page told of its thread once as it is (a reader open on it shows it then).
TEST(BrokenFetch, a_message_whose_body_fetch_breaks_the_connection_costs_only_itself) {
  Program p;
  ASSERT_TRUE(p.start(3, 2, true));
  ASSERT_TRUE(eventually([&] { return p.messages() == 3; }, 120s)) << p.messages() << " stored";
  EXPECT_TRUE(eventually([&] { return p.body_state(1) != "none" && p.body_state(3) != "none"; }, 90s))
      << "the bodies beside it were not stored: " << p.body_state(1) << " " << p.body_state(3);
  ASSERT_TRUE(eventually([&] { return p.proxy_sent("UID FETCH 2 ") > 0 && p.cuts() >= 1; }, 90s))
      << "its body was never asked for alone";
  EXPECT_EQ(p.body_state(2), "none");
  EXPECT_TRUE(eventually([&] { return p.reader(2) == "none/not_sent"; }, 60s)) << p.reader(2);
  EXPECT_GE(p.online_samples(10, 1s), 8) << p.sync_state();
  EXPECT_LE(p.cuts(), 3) << "sessions ended for one body";
  EXPECT_EQ(p.folder_error("INBOX"), "null");
  EXPECT_TRUE(p.ends_named());

  const std::string thread = p.thread_of(2);
  ASSERT_TRUE(p.proxy().arm(false));
  const std::size_t healed = p.events_heard();
  EXPECT_TRUE(eventually([&] { return p.body_state(2) != "none"; }, kRetried)) << "its body never came";
  // Stored by the program's own retry, with no opening asking: the page, told it was missing, hears of it.
  EXPECT_TRUE(eventually([&] { return p.named(thread, healed) >= 1; }, 30s)) << "the page was not told of the body";
  EXPECT_EQ(p.named(thread, healed), 1) << "told of one body more than once";
  EXPECT_TRUE(eventually([&] { return p.reader(2).ends_with("/-"); }, 60s)) << p.reader(2);
  EXPECT_EQ(p.heard("offline"), 0) << "the account went offline";
}

}  // namespace
}  // namespace tevra
