// The runtime's shutdown with coroutines still parked across its contexts.
#include "shared/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tevra {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> park(asio::io_context& timers, std::shared_ptr<int> hold, std::atomic<int>& parked) {
  asio::steady_timer timer(timers, 1h);
  ++parked;
  co_await timer.async_wait(asio::use_awaitable);
  (void)hold;
}

// A coroutine spawned on one context and parked on another's timer (an account's task on its lane waiting on
// a task timer, and the other way round) is destroyed with the runtime, while the context its work guard
// names still exists: the sanitizer build reports a use after free otherwise. Its locals are released.
TEST(Runtime, destroys_work_parked_across_contexts_before_freeing_any) {
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    Runtime runtime(1, 1);
    std::atomic<int> parked{0};
    asio::co_spawn(runtime.lane("account-a"), park(runtime.tasks(), held, parked), asio::detached);
    asio::co_spawn(runtime.tasks(), park(runtime.lane("account-b"), held, parked), asio::detached);
    held.reset();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (parked.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(parked.load(), 2);
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tevra
