// A send or an action queued while the account pauses between passes goes out when it falls due,
// not when the pause ends: the real account task against a scripted server, with a pause of two
// minutes, wakes for each moment noted.
#include <gtest/gtest.h>

#include "mail/host/account_requests_host.h"
#include "mail/host/folder_server.h"
#include "peers/scripted_imap.h"
#include "util/time.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using namespace test_folders;
using test_host::AccountTaskHost;

TEST(WorkDue, a_send_or_action_coming_due_ends_the_pause_between_passes) {
  auto rules = folder_rules(true, {{1, "broken1@x"}}, {1});
  auto server = peers::ScriptedImap::start(Json::array({{{"send", "* OK ready"}}, {{"serve", rules}}}).dump());
  ASSERT_TRUE(server) << server.error();
  AccountTaskHost h((*server)->port());
  ASSERT_TRUE(h.start({.wait = 120s}));
  ASSERT_TRUE(eventually([&] { return h.outbox.load() >= 1; }, 60s)) << "the first pass never came";
  // Now paused for two minutes. Two moments noted: each brings a pass of its own.
  const int before = h.outbox.load();
  wake_accounts_at(h.host, now_ms() + 300);
  wake_accounts_at(h.host, now_ms() + 1500);
  EXPECT_TRUE(eventually([&] { return h.outbox.load() >= before + 2; }, 60s))
      << "the outbox phase ran " << h.outbox.load() - before << " times since";
  EXPECT_EQ(h.ended_runs.load(), 0);
}

}  // namespace
}  // namespace tevra
