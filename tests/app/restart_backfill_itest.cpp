// A sync asked for while the older mail is being fetched restarts the account's task: the real
// tevra-ipc program against Dovecot, behind a proxy that holds each header fetch a moment so the
// restart comes in the middle of the history. The fetch goes on in the restarted task without
// being asked for again; one the user stopped stays stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <ostream>
#include <regex>

#include "mail/host/ondemand.h"
#include "support/fetch_log.h"
#include "support/mail_probe.h"
#include "support/mail_program.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::db_text;
using test::eventually;

constexpr int kMessages = 1500;
// The first sync takes the newest 200; the backfill is under way once it holds this many.
constexpr int kRestartAt = 400;
const char* const kHeaderFetch = R"(\S+ UID FETCH \S+ \(UID FLAGS INTERNALDATE RFC822\.SIZE BODYSTRUCTURE .*)";
const char* const kBodyFetch = R"(\S+ UID FETCH \S+ \(?BODY\.PEEK\[.*)";

// tevra-ipc signed in, with one password account whose server holds kMessages in its inbox.
class Program : public test::MailProgram {
 public:
  ::testing::AssertionResult start() {
    if (auto started = MailProgram::start(); !started) return started;
    if (auto added = dv().add_messages("INBOX", test::plain_messages(kMessages)); !added)
      return ::testing::AssertionFailure() << added.error();
    // Each chunk of 100 headers waits half a second: 13 chunks of backfill take several seconds.
    if (auto proxied = start_proxy({.slow = kHeaderFetch, .slow_seconds = 0.5}); !proxied) return proxied;
    return run();
  }

  std::string inbox_backfill() { return db_text(db(), "SELECT backfill_state FROM mailboxes WHERE path = 'INBOX'"); }
  struct Status {
    std::string state;
    std::optional<double> progress;
  };
  // The account's sync_status events so far, in the order the page heard them.
  std::vector<Status> statuses() {
    (void)ipc().wait_event([](const Json&) { return false; }, 200ms);  // reads what has come so far
    std::vector<Status> out;
    for (const Json& e : ipc().events()) {
      if (!e.contains("payload")) continue;
      const Json& p = e["payload"];
      if (p.value("kind", "") != "sync_status" || p.value("accountId", "") != account_id()) continue;
      Status s{p.value("state", ""), std::nullopt};
      if (p.contains("progress") && p["progress"].is_number()) s.progress = p["progress"].get<double>();
      out.push_back(std::move(s));
    }
    return out;
  }
  // The highest connection number the server has seen so far.
  int last_connection() {
    int n = 0;
    for (const auto& [conn, line] : proxy().received()) n = std::max(n, conn);
    return n;
  }
  // Commands matching `pattern` sent on connections opened after `after`.
  int sent_after(int after, const char* pattern) {
    const std::regex re(pattern);
    int n = 0;
    for (const auto& [conn, line] : proxy().received())
      if (conn > after && std::regex_match(line, re)) ++n;
    return n;
  }
};

struct Restart {
  const char* what;
  bool for_every_account;  // mail_sync_now without an account id
  bool stopped_first;      // the user pressed Stop before the sync
};

void PrintTo(const Restart& r, std::ostream* os) { *os << r.what; }

class RestartDuringBackfill : public ::testing::TestWithParam<Restart> {};

TEST_P(RestartDuringBackfill, goes_on_in_the_new_task_unless_the_user_stopped_it) {
  const Restart& c = GetParam();
  Program p;
  ASSERT_TRUE(p.start());
  // "Load older mail", asked again only until the account's task runs.
  ASSERT_TRUE(eventually([&] { return p.call("mail_backfill", {{"accountId", p.account_id()}}).has_value(); }, 60s));
  ASSERT_TRUE(eventually([&] { return p.messages() >= kRestartAt; }, 120s)) << p.messages() << " stored";

  if (c.stopped_first) ASSERT_TRUE(p.call("mail_cancel_backfill", {{"accountId", p.account_id()}}));
  const int before_restart = p.last_connection();
  const Json args = c.for_every_account ? Json::object() : Json{{"accountId", p.account_id()}};
  const std::size_t heard_before_restart = p.statuses().size();
  ASSERT_TRUE(p.call("mail_sync_now", args));
  const std::int64_t held_at_restart = p.messages();
  ASSERT_LT(held_at_restart, kMessages) << "the restart came after the history was complete";

  if (!c.stopped_first) {
    EXPECT_TRUE(eventually([&] { return p.messages() == kMessages && p.inbox_backfill() == "done"; }, 120s))
        << p.messages() << " stored, inbox backfill " << p.inbox_backfill();
    EXPECT_GT(p.sent_after(before_restart, kHeaderFetch), 0) << "the restarted task fetched no history";
    // The replaced task may still finish the batch it was fetching; the restarted one starts each
    // chunk below the floor last saved, so it asks again for at most one batch of what that task held.
    const auto received = p.proxy().received();
    const auto old_task = test::header_fetch_uids(received, [&](int conn) { return conn <= before_restart; });
    const auto new_task = test::header_fetch_uids(received, [&](int conn) { return conn > before_restart; });
    std::size_t again = 0;
    for (const auto uid : new_task) again += old_task.count(uid);
    std::printf("%zu UIDs asked for by the replaced task, %zu by the restarted one, %zu by both\n", old_task.size(),
                new_task.size(), again);
    EXPECT_LE(again, kBackfillBatch) << "UIDs asked for again by the restarted task";
    return;
  }
  // The restarted task's first bodies come after its on-demand work, where a carried backfill would
  // have begun: by then it fetched no history, and the folder's backfill stays unfinished.
  ASSERT_TRUE(eventually([&] { return p.sent_after(before_restart, kBodyFetch) > 0; }, 120s))
      << "the restarted task fetched no bodies";
  EXPECT_EQ(p.sent_after(before_restart, kHeaderFetch), 0) << "the stopped backfill went on";
  EXPECT_LT(p.messages(), kMessages);
  EXPECT_EQ(p.inbox_backfill(), "pending");
  // Nor is it said under way: the restarted task's pass tells no figure.
  const auto heard = p.statuses();
  int passes = 0;
  for (std::size_t i = heard_before_restart; i < heard.size(); ++i) {
    if (heard[i].state != "syncing" && heard[i].state != "idle") continue;
    ++passes;
    EXPECT_FALSE(heard[i].progress) << heard[i].state << " told the stopped fetch's figure";
  }
  EXPECT_GT(passes, 0) << "the restarted task's pass was not heard";
}

// The history figure over three folders, with Sync now pressed twice while it is fetched: each
// restarted task takes the fetch up where the one before it was, so the figure the page is told
// never goes back, the account is never said to have stopped fetching before it has, and the fetch
// ends with every folder's history held.
class ThreeFolders : public Program {
 public:
  static constexpr int kPerFolder = 700;  // a first pass of 200, then one batch of 500
  static constexpr const char* kFolders[] = {"INBOX", "Archive", "Work"};

  ::testing::AssertionResult start() {
    if (auto started = MailProgram::start(); !started) return started;
    for (const char* folder : kFolders) {
      std::vector<std::string> raws;
      for (int i = 0; i < kPerFolder; ++i)
        raws.push_back(
            test::raw_message(std::string(folder) + std::to_string(i) + "@x", "Kept " + std::to_string(i), "body"));
      if (auto added = dv().add_messages(folder, raws); !added) return ::testing::AssertionFailure() << added.error();
    }
    if (auto proxied = start_proxy({.slow = kHeaderFetch, .slow_seconds = 0.5}); !proxied) return proxied;
    return run();
  }
};

// What the page's line says for one event: whether older mail is said to be under way.
bool fetch_shown(const Program::Status& s) {
  if (s.state == "backfilling") return true;
  return (s.state == "syncing" || s.state == "idle") && s.progress.has_value();
}

TEST(BackfillFigure, over_three_folders_never_goes_back_through_two_restarts) {
  ThreeFolders p;
  ASSERT_TRUE(p.start());
  constexpr int kAll = 3 * ThreeFolders::kPerFolder;
  ASSERT_TRUE(eventually([&] { return p.call("mail_backfill", {{"accountId", p.account_id()}}).has_value(); }, 60s));
  // Once in the first folder's batch, once in the second's.
  for (const int at : {600 + 250, 600 + 500 + 250}) {
    ASSERT_TRUE(eventually([&] { return p.messages() >= at; }, 120s)) << p.messages() << " stored";
    ASSERT_LT(p.messages(), kAll) << "the restart came after the history was complete";
    ASSERT_TRUE(p.call("mail_sync_now", {{"accountId", p.account_id()}}));
  }
  EXPECT_TRUE(eventually(
      [&] {
        const std::string states = test::db_text(
            p.db(), "SELECT group_concat(DISTINCT backfill_state) FROM mailboxes WHERE uidvalidity IS NOT NULL");
        return p.messages() == kAll && states == "done" && !p.statuses().empty() && p.statuses().back().state == "idle";
      },
      120s))
      << p.messages() << " of " << kAll << " stored";

  const auto heard = p.statuses();
  std::string told;
  for (const auto& s : heard)
    told += " " + s.state + (s.progress ? "(" + std::to_string(*s.progress) + ")" : "");
  std::printf("told:%s\n", told.c_str());
  const auto first = std::find_if(heard.begin(), heard.end(), [](const auto& s) { return s.state == "backfilling"; });
  ASSERT_NE(first, heard.end()) << "no figure was told:" << told;
  const auto last = std::find_if(heard.rbegin(), heard.rend(), [](const auto& s) { return s.progress.has_value(); });
  // Every figure told is at least the one before; the last says the whole history.
  std::optional<double> before;
  for (auto it = first; it != heard.end(); ++it) {
    if (!it->progress) continue;
    if (before) EXPECT_GE(*it->progress, *before) << "the figure went back; told:" << told;
    before = it->progress;
  }
  EXPECT_DOUBLE_EQ(last->progress.value_or(0), 1.0) << told;
  // From the first figure to the last, each restart's own pass included, the account is said to be
  // fetching older mail; its end is said once, after the last figure.
  for (auto it = first; it != last.base(); ++it)
    EXPECT_TRUE(fetch_shown(*it)) << it->state << " said in the middle of the fetch; told:" << told;
  EXPECT_EQ(heard.back().state, "idle");
  EXPECT_FALSE(heard.back().progress) << told;
  EXPECT_GE(p.heard("syncing"), 2) << "the two restarts' own passes";
}

INSTANTIATE_TEST_SUITE_P(
    SyncNow, RestartDuringBackfill,
    ::testing::Values(Restart{"for_the_account", false, false}, Restart{"for_every_account", true, false},
                      Restart{"after_a_stop", false, true}),
    [](const ::testing::TestParamInfo<Restart>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tevra
