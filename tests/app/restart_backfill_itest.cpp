// A sync asked for while the older mail is being fetched restarts the account's task: the real
// tevra-ipc program against Dovecot, behind a proxy that holds each header fetch a moment so the
// restart comes in the middle of the history. The fetch goes on in the restarted task without
// being asked for again; one the user stopped stays stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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
}

INSTANTIATE_TEST_SUITE_P(
    SyncNow, RestartDuringBackfill,
    ::testing::Values(Restart{"for_the_account", false, false}, Restart{"for_every_account", true, false},
                      Restart{"after_a_stop", false, true}),
    [](const ::testing::TestParamInfo<Restart>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tevra
