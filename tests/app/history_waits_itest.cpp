// A wider history asked for while one folder is held back: the real tevra-ipc program against
// Dovecot behind a proxy that refuses Work's SELECT, or answers Sent's STATUS BAD (which ends the
// session, and the second time sets the folder aside before the wider history is asked for). The
// fetch of older mail passes over that folder and waits for it: meanwhile the account names it as
// what its fetch waits for, keeps the figure under way and does not say its history is held. Once
// the folder answers, its older mail is fetched without the user asking again, and the account
// holds its whole history; waiting costs a few commands, not a loop of fetches.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <ostream>
#include <string>
#include <utility>

#include "support/mail_probe.h"
#include "support/mail_program.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::eventually;

constexpr long kDay = 86'400;
constexpr int kPerAge = 5;  // per folder: as many 10 days old as 200 days old
// Two sessions ended by a BAD, each followed by a reconnect's pause, then a pass: minutes on a
// busy machine.
constexpr auto kHeld = 240s;
// Work's delay starts at 30 s and grows with each refusal met while the test waited above, to at
// most 300 s; the loop comes round every few seconds in the foreground.
constexpr auto kAnswered = 420s;

struct Case {
  std::string what;  // the test's name
  std::string folder;  // the folder held back
  peers::ProxyOptions proxy;
  std::string set_aside;  // its words once set aside before the history is widened; "": not waited for
};

class Program : public test::MailProgram {
 public:
  ::testing::AssertionResult start(const peers::ProxyOptions& proxy) {
    if (auto started = MailProgram::start(); !started) return started;
    const long now = static_cast<long>(std::time(nullptr));
    for (const std::string folder : {"INBOX", "Sent", "Work"}) {
      for (const int age : {200, 10}) {
        std::vector<std::string> raws;
        for (int i = 0; i < kPerAge; ++i) {
          const std::string id = folder + "-" + std::to_string(age) + "-" + std::to_string(i) + "@x";
          raws.push_back(test::raw_message(id, "Aged " + std::to_string(age), "body"));
        }
        if (auto added = dv().add_messages(folder, raws, now - age * kDay); !added)
          return ::testing::AssertionFailure() << added.error();
        // The older files get their UIDs before the younger ones come.
        if (auto seen = dv().doveadm({"mailbox", "status", "-u", dv().user, "messages", folder}); !seen)
          return ::testing::AssertionFailure() << seen.error();
      }
    }
    if (auto proxied = start_proxy(proxy); !proxied) return proxied;
    if (auto launched = launch(); !launched) return launched;
    if (auto connected = connect("threeMonths"); !connected) return connected;
    if (auto fg = call("mail_set_foreground", {{"foreground", true}}); !fg)
      return ::testing::AssertionFailure() << fg.error();
    if (!eventually([&] { return messages() == 3 * kPerAge && account().value("historyHeld", false); }, 120s))
      return ::testing::AssertionFailure() << messages() << " stored of the three months";
    return ::testing::AssertionSuccess();
  }

  Json account() {
    auto list = call("mail_list_accounts", Json::object());
    if (!list || !list->is_array() || list->empty()) return Json::object();
    return list->at(0);
  }
  // The folder's entry in the folder list: its id and its words ("" without).
  std::pair<std::string, std::string> folder(const std::string& path) {
    auto boxes = call("mail_list_mailboxes", {{"accountId", account_id()}});
    if (!boxes) return {};
    for (const Json& b : *boxes)
      if (b.value("path", "") == path)
        return {b.value("id", ""), b.contains("lastError") && b["lastError"].is_string() ? b["lastError"].get<std::string>() : ""};
    return {};
  }
};

std::string waits_on(const Json& account) {
  return account.contains("backfillWaitsOn") && account["backfillWaitsOn"].is_string()
             ? account["backfillWaitsOn"].get<std::string>()
             : "";
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class HistoryWaits : public ::testing::TestWithParam<Case> {};

TEST_P(HistoryWaits, a_fetch_that_passed_over_a_held_folder_takes_it_up_once_it_answers) {
  const Case& c = GetParam();
  Program p;
  ASSERT_TRUE(p.start(c.proxy));
  const std::string held = p.folder(c.folder).first;
  ASSERT_FALSE(held.empty());

  ASSERT_TRUE(p.proxy().arm_refusal(true));
  if (!c.set_aside.empty())
    ASSERT_TRUE(eventually([&] { return p.folder(c.folder).second.find(c.set_aside) != std::string::npos; }, kHeld))
        << c.folder << "'s entry: " << p.folder(c.folder).second;
  auto raised = p.call("mail_set_history_depth", {{"accountId", p.account_id()}, {"depth", "twelveMonths"}});
  ASSERT_TRUE(raised) << raised.error();

  // The inbox's older mail comes; the held folder's waits, and the account says so.
  Json waiting;
  ASSERT_TRUE(eventually(
      [&] {
        waiting = p.account();
        return p.stored("INBOX-200-0@x") == 1 && waits_on(waiting) == held;
      },
      kHeld))
      << p.messages() << " stored; account " << waiting.dump();
  EXPECT_EQ(p.stored(c.folder + "-200-0@x"), 0);
  EXPECT_FALSE(waiting.value("historyHeld", true));
  ASSERT_TRUE(waiting["backfillProgress"].is_number()) << "the page's line goes away: " << waiting.dump();
  const double figure = waiting["backfillProgress"].get<double>();
  EXPECT_GT(figure, 0.0);
  EXPECT_LT(figure, 1.0) << "the whole history said fetched without " << c.folder << "'s";
  EXPECT_NE(waiting.value("syncState", ""), "backfilling");

  // The folder answers again: no request from the page, and its older mail comes.
  ASSERT_TRUE(p.proxy().arm_refusal(false));
  const int selects = p.proxy_sent(" SELECT ");
  Json after;
  EXPECT_TRUE(eventually(
      [&] {
        after = p.account();
        // The fetch's end is said without a figure, and names nothing waited for.
        return p.messages() == 6 * kPerAge && after.value("historyHeld", false) &&
               after["backfillProgress"].is_null() && waits_on(after).empty();
      },
      kAnswered))
      << p.messages() << " of " << 6 * kPerAge << " stored; account " << after.dump();
  // Waiting out the folder's delay is a pass or two of the account, not a loop of fetches: each
  // pass opens a folder or two, each run of the fetch three.
  EXPECT_LE(p.proxy_sent(" SELECT ") - selects, 30) << "SELECTs while the fetch waited for " << c.folder;
}

INSTANTIATE_TEST_SUITE_P(
    HeldFolder, HistoryWaits,
    ::testing::Values(
        Case{"select_refused", "Work",
             {.refuse = R"(\S+ SELECT "?Work"?( .*)?)", .refuse_words = "[UNAVAILABLE] Work is being repaired",
              .refuse_armed = false},
             ""},
        // Sent is polled at the start of every session (the folder a pass selects last is synced instead).
        Case{"status_broken", "Sent",
             {.refuse = R"(\S+ STATUS "?Sent"? .*)", .refuse_words = "Error in IMAP command STATUS",
              .refuse_bad = true, .refuse_armed = false},
             "STATUS broke the connection"}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.what; });

}  // namespace
}  // namespace tevra
