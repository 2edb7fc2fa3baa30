// The outbox's delivery beside the account's sessions: the real account task against a scripted
// server, with a scripted delivery and a pause of two minutes between passes. A delivery that
// hangs (a submission server that never greets) holds none of the session's passes; one that hands
// the IMAP side a Sent copy brings the session's pass at once, not after its pause; and a stop ends
// the task once the delivery under way has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "mail/host/account_requests_host.h"
#include "mail/host/folder_server.h"
#include "peers/scripted_imap.h"
#include "util/spawn.h"
#include "util/time.h"

namespace tevra {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace test_folders;
using test_host::AccountTaskHost;

// A delivery that takes as long as the test says, then reports what it was told to. Like the real
// one it blocks on the blocking pool, where no cancellation reaches it.
struct ScriptedDelivery {
  std::atomic<int> started{0}, ended{0};
  std::atomic<bool> hold{false};        // the next deliveries wait until it is cleared
  std::atomic<bool> hands_over{false};  // they leave the IMAP side a Sent copy
  asio::thread_pool pool{1};

  asio::awaitable<Result<DeliveryPass>> blocking() {
    // Bounded: a test that fails still ends.
    for (int waited = 0; hold.load() && waited < 6'000; ++waited) std::this_thread::sleep_for(20ms);
    ++ended;
    co_return DeliveryPass{hands_over.load(), std::nullopt};
  }
  DeliveryPhase phase() {
    return [this](AccountWork) -> asio::awaitable<Result<DeliveryPass>> {
      ++started;
      co_return co_await asio::co_spawn(pool, blocking(), uncancelled());
    };
  }
};

TEST(DeliverySide, runs_beside_the_sessions_wakes_them_and_is_waited_for_at_the_end) {
  auto rules = folder_rules(true, {{1, "broken1@x"}}, {1});
  auto server = peers::ScriptedImap::start(Json::array({{{"send", "* OK ready"}}, {{"serve", rules}}}).dump());
  ASSERT_TRUE(server) << server.error();
  ScriptedDelivery delivery;
  AccountTaskHost h((*server)->port());
  ASSERT_TRUE(h.start({.wait = 120s, .deliver_outbox = delivery.phase()}));
  ASSERT_TRUE(eventually([&] { return h.outbox.load() >= 1 && delivery.ended.load() >= 1; }, 60s))
      << "the first pass or the first delivery never came";

  // A send comes due and its server says nothing: the actions queued meanwhile still get their pass.
  delivery.hold = true;
  const int started = delivery.started.load();
  wake_accounts_at(h.host, now_ms());
  ASSERT_TRUE(eventually([&] { return delivery.started.load() > started; }, 60s)) << "the delivery never started";
  const int operations = h.operations.load();
  const int outbox_steps = h.outbox.load();
  wake_accounts_at(h.host, now_ms());
  EXPECT_TRUE(eventually([&] { return h.operations.load() > operations; }, 60s))
      << "the session's pass waited for the delivery";
  // That pass's outbox step, which follows its actions, is counted before the hand-over below.
  ASSERT_TRUE(eventually([&] { return h.outbox.load() > outbox_steps; }, 60s)) << "the pass never reached its outbox";
  EXPECT_EQ(delivery.ended.load(), started) << "the delivery was not held";

  // The delivery ends with a Sent copy for the IMAP side: its pass comes now, not in two minutes.
  const int passes = h.outbox.load();
  const int held = delivery.started.load();
  delivery.hands_over = true;
  delivery.hold = false;
  EXPECT_TRUE(eventually([&] { return h.outbox.load() > passes; }, 60s)) << "the Sent copy waited for the pause";
  // The second wake came while the delivery was held: it brings one more delivery once that ends.
  // Waited for, so the stop below meets only the delivery it starts itself.
  ASSERT_TRUE(eventually(
      [&] { return delivery.started.load() > held && delivery.ended.load() == delivery.started.load(); }, 60s))
      << "the wake that came during the held delivery brought none after it";

  EXPECT_EQ(h.ended_runs.load(), 0) << "a session ended";

  // Stopped while a delivery is under way: the task ends after it, not before.
  delivery.hands_over = false;
  delivery.hold = true;
  const int under_way = delivery.started.load();
  wake_accounts_at(h.host, now_ms());
  ASSERT_TRUE(eventually([&] { return delivery.started.load() > under_way; }, 60s)) << "the delivery never started";
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stop_mail_host_and_wait(h.host);
    stopped = true;
  });
  std::this_thread::sleep_for(500ms);
  const bool stopped_early = stopped.load();
  delivery.hold = false;
  stopper.join();
  EXPECT_FALSE(stopped_early) << "the task ended under its delivery";
  EXPECT_EQ(delivery.ended.load(), delivery.started.load());
}

}  // namespace
}  // namespace tevra
