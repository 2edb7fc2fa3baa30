// A server that keeps messages back (their FETCH answers never come, as for a damaged message file),
// through the real tevra-ipc program against Dovecot behind a proxy that leaves those answers out:
// the kept-back messages cost only themselves. The account stays online, the backfill ends, one
// line names them, new mail still comes, and each is stored once the server answers it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/mail_probe.h"
#include "support/mail_program.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::db_count;
using test::eventually;
using test::raw_message;

// The program asks again for what a server kept back every 30 s; the waits for it leave a busy
// machine ten times that.
constexpr auto kRetried = 300s;

// tevra-ipc signed in, with one password account on a private Dovecot holding `messages`, reached
// through a proxy that keeps back the FETCH answers of the UIDs `kept_back` matches while it is armed.
class Program : public test::MailProgram {
 public:
  ::testing::AssertionResult start(int messages, const std::string& kept_back) {
    if (auto started = MailProgram::start(); !started) return started;
    if (auto added = dv().add_messages("INBOX", test::plain_messages(messages)); !added)
      return ::testing::AssertionFailure() << added.error();
    if (auto proxied = start_proxy({.withhold_fetch = kept_back}); !proxied) return proxied;
    return run();
  }

  // The withheld runs, "first:last" each.
  std::string withheld() {
    return test::db_text(db(), "SELECT COALESCE(group_concat(r, ','), '') FROM (SELECT first_uid || ':' || last_uid AS r "
                               "FROM withheld_ranges ORDER BY first_uid)");
  }
  std::int64_t withheld_count() {
    return db_count(db(), "SELECT COALESCE(SUM(last_uid - first_uid + 1), 0) FROM withheld_ranges");
  }
  // How many messages the account's answer says its server keeps back; -1 when it could not be read.
  std::int64_t answered_count() {
    auto now = call("mail_list_accounts", Json::object());
    if (!now || now->empty()) return -1;
    return now->at(0).value("withheldCount", std::int64_t{-1});
  }
  // How often a client line matching `needle` went to the server.
  int sent(const std::string& needle) {
    int n = 0;
    for (const auto& [conn, line] : proxy().received())
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }
};

// UID 100 of 600 is never answered: the first sync takes the newest 200 and the backfill the rest
// but that one, which one line names. Meanwhile the account stays online, is asked again for UID 100
// on its own, takes in new mail, and stores UID 100 once the server answers it.
TEST(Withheld, one_message_the_server_keeps_back_costs_only_itself) {
  Program p;
  ASSERT_TRUE(p.start(600, "100"));
  ASSERT_TRUE(eventually([&] { return p.messages() == 200; }, 120s)) << p.messages() << " stored";
  ASSERT_TRUE(p.backfill_until([&] {
    return p.messages() == 599 &&
           test::db_text(p.db(), "SELECT backfill_state FROM mailboxes WHERE path = 'INBOX'") == "done";
  }))
      << p.messages() << " stored";
  EXPECT_EQ(p.withheld(), "100:100");
  EXPECT_EQ(p.answered_count(), 1) << "the account's answer does not say a message is kept back";
  EXPECT_TRUE(eventually([&] {
    auto now = p.call("mail_list_accounts", Json::object());
    return now && now->at(0).value("historyHeld", false);
  }, 30s)) << "the history is not shown as held while a message is kept back";
  const auto lines = p.logged("UID 100");
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(p.logged("[mail]"));
  EXPECT_TRUE(lines[0].starts_with("[mail] " + p.account_id() + ": INBOX: no answer to the header fetch of UID 100"))
      << lines[0];

  // Online while it is asked again: the main session asks for it beside the IDLE watcher.
  const int asked = p.sent(" UID SEARCH UID 100");
  EXPECT_GE(p.online_samples(10, 2500ms), 9);
  EXPECT_TRUE(eventually([&] { return p.sent(" UID SEARCH UID 100") > asked; }, kRetried)) << "UID 100 was not asked again";

  // New mail beside it comes in.
  ASSERT_TRUE(p.dv().save("INBOX", raw_message("later@x", "Later", "beside the withheld one")));
  EXPECT_TRUE(eventually([&] { return p.stored("later@x") == 1; }, kRetried)) << "new mail was not stored";
  EXPECT_EQ(p.heard("offline"), 0) << "the account went offline";

  // The server answers it at last: it is stored at the next retry.
  ASSERT_TRUE(p.proxy().arm(false));
  // The stored messages and the withheld list are two writes: wait for both.
  EXPECT_TRUE(eventually([&] { return p.messages() == 601 && p.withheld().empty(); }, kRetried))
      << p.messages() << " stored, withheld: " << p.withheld();
  EXPECT_EQ(p.answered_count(), 0);
  for (int i = 0; i < 600; ++i) ASSERT_EQ(p.stored("plain" + std::to_string(i) + "@x"), 1) << i;
  EXPECT_EQ(p.heard("offline"), 0);
  EXPECT_EQ(db_count(p.db(), "SELECT count(*) FROM accounts WHERE last_error IS NOT NULL"), 0);
}

// A server that answers every header chunk for its odd UIDs only: the account holds those and stays
// online, and holds every message once the server answers whole.
TEST(Withheld, a_server_that_answers_odd_uids_only_leaves_the_account_online) {
  Program p;
  ASSERT_TRUE(p.start(200, "[0-9]*[02468]"));
  ASSERT_TRUE(eventually([&] { return p.messages() == 100 && p.withheld_count() == 100; }, 120s))
      << p.messages() << " stored, " << p.withheld_count() << " withheld";
  EXPECT_EQ(db_count(p.db(), "SELECT count(*) FROM message_mailboxes WHERE uid % 2 = 0"), 0);
  EXPECT_EQ(p.answered_count(), 100);
  EXPECT_GE(p.online_samples(5, 2s), 4);
  EXPECT_EQ(p.heard("offline"), 0);

  ASSERT_TRUE(p.proxy().arm(false));
  EXPECT_TRUE(eventually([&] { return p.messages() == 200 && p.withheld_count() == 0; }, kRetried))
      << p.messages() << " stored, " << p.withheld_count() << " withheld";
  EXPECT_EQ(p.answered_count(), 0);
  EXPECT_EQ(p.heard("offline"), 0);
}

}  // namespace
}  // namespace tevra
