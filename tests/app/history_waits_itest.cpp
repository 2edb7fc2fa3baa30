// A wider history asked for while one folder is held back: the real tevra-ipc program against
// Dovecot behind a proxy that refuses Work's SELECT, or answers its STATUS BAD (which ends the
// session, and twice sets the folder aside). The fetch of older mail passes over Work and waits for
// it: meanwhile the account names Work as what its fetch waits for, keeps the figure under way and
// does not say its history is held. Once Work answers, its older mail is fetched without the user
// asking again, and the account holds its whole history; waiting costs a few commands, not a loop.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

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
// Work's delay is 30 s; the loop comes round every few seconds in the foreground.
constexpr auto kAnswered = 180s;

struct Case {
  std::string what;
  peers::ProxyOptions proxy;
};

class Program : public test::MailProgram {
 public:
  ::testing::AssertionResult start(const peers::ProxyOptions& proxy) {
    if (auto started = MailProgram::start(); !started) return started;
    const long now = static_cast<long>(std::time(nullptr));
    for (const std::string folder : {"INBOX", "Work"}) {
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
    if (!eventually([&] { return messages() == 2 * kPerAge && account().value("historyHeld", false); }, 120s))
      return ::testing::AssertionFailure() << messages() << " stored of the three months";
    return ::testing::AssertionSuccess();
  }

  Json account() {
    auto list = call("mail_list_accounts", Json::object());
    if (!list || !list->is_array() || list->empty()) return Json::object();
    return list->at(0);
  }
  std::string work_id() {
    auto boxes = call("mail_list_mailboxes", {{"accountId", account_id()}});
    if (!boxes) return "";
    for (const Json& b : *boxes)
      if (b.value("path", "") == "Work") return b.value("id", "");
    return "";
  }
  int sent(const std::string& needle) {
    int n = 0;
    for (const auto& [conn, line] : proxy().received())
      if (line.find(needle) != std::string::npos) ++n;
    return n;
  }
};

std::string waits_on(const Json& account) {
  return account.contains("backfillWaitsOn") && account["backfillWaitsOn"].is_string()
             ? account["backfillWaitsOn"].get<std::string>()
             : "";
}

TEST(HistoryWaits, a_fetch_that_passed_over_a_held_folder_takes_it_up_once_it_answers) {
  const Case cases[] = {
      {"Work's SELECT refused",
       {.refuse = R"(\S+ SELECT "?Work"?( .*)?)", .refuse_words = "[UNAVAILABLE] Work is being repaired",
        .refuse_armed = false}},
      {"Work's STATUS answered BAD",
       {.refuse = R"(\S+ STATUS "?Work"? .*)", .refuse_words = "Error in IMAP command STATUS", .refuse_bad = true,
        .refuse_armed = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Program p;
    ASSERT_TRUE(p.start(c.proxy));
    const std::string work = p.work_id();
    ASSERT_FALSE(work.empty());

    ASSERT_TRUE(p.proxy().arm_refusal(true));
    auto raised = p.call("mail_set_history_depth", {{"accountId", p.account_id()}, {"depth", "twelveMonths"}});
    ASSERT_TRUE(raised) << raised.error();

    // The inbox's older mail comes; Work's waits, and the account says so.
    Json waiting;
    ASSERT_TRUE(eventually(
        [&] {
          waiting = p.account();
          return p.stored("INBOX-200-0@x") == 1 && waits_on(waiting) == work;
        },
        kHeld))
        << p.messages() << " stored; account " << waiting.dump();
    EXPECT_EQ(p.stored("Work-200-0@x"), 0);
    EXPECT_FALSE(waiting.value("historyHeld", true));
    ASSERT_TRUE(waiting["backfillProgress"].is_number()) << "the page's line goes away: " << waiting.dump();
    const double figure = waiting["backfillProgress"].get<double>();
    EXPECT_GT(figure, 0.0);
    EXPECT_LT(figure, 1.0) << "the whole history said fetched without Work's";
    EXPECT_NE(waiting.value("syncState", ""), "backfilling");

    // Work answers again: no request from the page, and its older mail comes.
    ASSERT_TRUE(p.proxy().arm_refusal(false));
    const int selects = p.sent(" SELECT ");
    Json after;
    EXPECT_TRUE(eventually(
        [&] {
          after = p.account();
          return p.messages() == 4 * kPerAge && after.value("historyHeld", false);
        },
        kAnswered))
        << p.messages() << " of " << 4 * kPerAge << " stored; account " << after.dump();
    EXPECT_EQ(waits_on(after), "") << after.dump();
    EXPECT_TRUE(after["backfillProgress"].is_null()) << "the fetch's end is said without a figure";
    // Waiting out Work's delay is a pass or two of the account, not a loop of fetches: each pass
    // opens a folder or two, and the watcher its own.
    EXPECT_LE(p.sent(" SELECT ") - selects, 30) << "SELECTs while the fetch waited for Work";
  }
}

}  // namespace
}  // namespace tevra
