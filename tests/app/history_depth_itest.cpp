// A wider history window is fetched without being asked for, a narrower one changes nothing held: the real tevra-ipc program against
// Dovecot holding mail spread over more than a year. The account connects with three months,
// settles, and is moved to twelve: what the new window adds is stored without "Load older mail",
// and until it is, the account never says it holds its whole history, also while it is offline.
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

constexpr int kPerMonth = 10;
constexpr int kInThreeMonths = 3 * kPerMonth;  // 10, 40 and 70 days old
constexpr int kInTwelveMonths = 12 * kPerMonth;  // up to 340 days old
constexpr long kDay = 86'400;

class Program : public test::MailProgram {
 public:
  // Dovecot's inbox holds kPerMonth messages 10 + 30·m days old for m = 0..11, and as many 400
  // days old (outside every window but "everything"). Older mail gets the lower UIDs, as on a
  // server that received it first.
  ::testing::AssertionResult seed() {
    const long now = static_cast<long>(std::time(nullptr));
    auto add = [&](int age_days, const std::string& tag) -> ::testing::AssertionResult {
      std::vector<std::string> raws;
      for (int i = 0; i < kPerMonth; ++i) {
        const std::string id = tag + "-" + std::to_string(i) + "@x";
        raws.push_back(test::raw_message(id, "Aged " + std::to_string(age_days) + " days", "body"));
      }
      if (auto added = dv().add_messages("INBOX", raws, now - age_days * kDay); !added)
        return ::testing::AssertionFailure() << added.error();
      // Dovecot gives the new files their UIDs now, before the next, younger ones come.
      if (auto seen = dv().doveadm({"mailbox", "status", "-u", dv().user, "messages", "INBOX"}); !seen)
        return ::testing::AssertionFailure() << seen.error();
      return ::testing::AssertionSuccess();
    };
    if (auto r = add(400, "outside"); !r) return r;
    for (int m = 11; m >= 0; --m)
      if (auto r = add(10 + 30 * m, "m" + std::to_string(m)); !r) return r;
    return ::testing::AssertionSuccess();
  }

  // The account as mail_list_accounts answers it; null when the call failed.
  Json account() {
    auto list = call("mail_list_accounts", Json::object());
    if (!list || !list->is_array() || list->empty()) return nullptr;
    return list->at(0);
  }
  bool held() {
    const Json a = account();
    return a.is_object() && a.value("historyHeld", false);
  }
  std::int64_t last_synced_ms() {
    const Json a = account();
    return a.is_object() && a.contains("lastSyncedMs") && a["lastSyncedMs"].is_number_integer()
               ? a["lastSyncedMs"].get<std::int64_t>()
               : 0;
  }
  std::string state() {
    const Json a = account();
    return a.is_object() ? a.value("syncState", "") : "";
  }
  // Connects with three months and waits until the account holds that window.
  ::testing::AssertionResult settle_on_three_months() {
    if (auto r = seed(); !r) return r;
    if (auto r = launch(); !r) return r;
    if (auto r = connect("threeMonths"); !r) return r;
    if (!eventually([&] { return messages() == kInThreeMonths && held(); }, 120s))
      return ::testing::AssertionFailure() << messages() << " stored, held " << held();
    return ::testing::AssertionSuccess();
  }
  Result<Json> set_depth(const std::string& depth) {
    return call("mail_set_history_depth", {{"accountId", account_id()}, {"depth", depth}});
  }
};

TEST(HistoryDepth, a_wider_window_is_stored_without_being_asked_for_and_never_said_held_before) {
  Program p;
  ASSERT_TRUE(p.start());
  ASSERT_TRUE(p.settle_on_three_months());

  const auto raised_at = std::chrono::steady_clock::now();
  auto answer = p.set_depth("twelveMonths");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->value("historyDepth", ""), "twelveMonths");
  EXPECT_FALSE(answer->value("historyHeld", true)) << "the answer to the change itself";

  // Sampled until the new window is stored: held is read before the count, so a true answer while
  // the count is short was given before the window was held.
  int said_held_early = 0;
  std::int64_t stored_then = 0;
  const bool stored = eventually(
      [&] {
        const bool held = p.held();
        const std::int64_t n = p.messages();
        if (held && n < kInTwelveMonths) {
          ++said_held_early;
          stored_then = n;
        }
        return n == kInTwelveMonths;
      },
      120s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - raised_at);
  std::printf("the twelve-month window was stored %lld ms after the change\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(stored) << p.messages() << " of " << kInTwelveMonths << " stored two minutes after the change";
  EXPECT_EQ(said_held_early, 0) << "historyHeld was true with " << stored_then << " stored";

  EXPECT_TRUE(eventually([&] { return p.held(); }, 60s)) << "the account never said it holds the new window";
  EXPECT_EQ(p.messages(), kInTwelveMonths) << "mail older than the window was fetched";
  EXPECT_EQ(test::db_text(p.db(), "SELECT group_concat(backfill_state) FROM mailboxes WHERE path = 'INBOX'"), "done");

  // A narrower window asks for nothing: the account still holds its history, before and after the
  // restarted task's first sync.
  const std::int64_t synced = p.last_synced_ms();
  auto narrower = p.set_depth("sixMonths");
  ASSERT_TRUE(narrower) << narrower.error();
  EXPECT_TRUE(narrower->value("historyHeld", false));
  ASSERT_TRUE(eventually([&] { return p.last_synced_ms() > synced; }, 120s))
      << "the restarted task never synced";
  EXPECT_TRUE(p.held());
}

// A server the account can't reach once the window is widened (every new connection refused): the
// account goes offline, and while it is, it still says it does not hold its history.
TEST(HistoryDepth, an_account_offline_after_the_change_does_not_say_its_history_is_held) {
  Program p;
  ASSERT_TRUE(p.start());
  // Connection 1 tests the login as the account is added, 2 is the main session, 3 the watcher;
  // the restarted task's connections are refused.
  ASSERT_TRUE(p.start_proxy({.refuse_from = 4}));
  ASSERT_TRUE(p.settle_on_three_months());
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& [conn, line] : p.proxy().received())
          if (conn == 3 && line.find(" IDLE") != std::string::npos) return true;
        return false;
      },
      120s))
      << "the watcher never started";

  auto answer = p.set_depth("twelveMonths");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_FALSE(answer->value("historyHeld", true));
  ASSERT_TRUE(eventually([&] { return p.state() == "offline"; }, 120s)) << p.state();
  EXPECT_FALSE(p.held()) << "offline, with the wider window not fetched";
  EXPECT_EQ(p.messages(), kInThreeMonths);
}

}  // namespace
}  // namespace tevra
