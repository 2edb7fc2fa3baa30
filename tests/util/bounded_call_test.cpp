// A call handed to another thread and waited for within a bound: a call the
// other thread reaches only after the caller gave up never runs, since it may
// write into the caller's (by then dead) frame.
#include "util/bounded_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tevra {
namespace {

using namespace std::chrono_literals;

// The other thread's queue: what was posted waits until the test runs it.
struct HeldQueue {
  std::mutex mutex;
  std::vector<std::function<void()>> posted;
  std::function<void(std::function<void()>)> poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lock(mutex);
      posted.push_back(std::move(fn));
    };
  }
  void run_all() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard lock(mutex);
      now.swap(posted);
    }
    for (auto& fn : now) fn();
  }
};

TEST(BoundedCall, a_call_reached_after_the_bound_never_runs) {
  HeldQueue other;
  std::atomic<int> runs{0};
  {
    int frame_value = 0;  // lives in the caller's frame only
    auto r = call_and_wait(other.poster(), [&] { frame_value = 1, ++runs; }, 50ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the window's thread did not answer in time");
    EXPECT_EQ(frame_value, 0);
  }
  other.run_all();  // the main loop gets to it late
  EXPECT_EQ(runs.load(), 0);
}

TEST(BoundedCall, calls_the_other_thread_runs) {
  struct Case {
    const char* what;
    std::chrono::milliseconds bound;
    bool outlast_bound;  // the call goes on past the bound
  };
  for (const Case& c : {Case{"prompt", 10s, false}, Case{"started in time, ends past the bound", 1s, true}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::thread> threads;
    auto poster = [&](std::function<void()> fn) { threads.emplace_back(std::move(fn)); };
    int frame_value = 0;
    const auto until = std::chrono::steady_clock::now() + c.bound + 200ms;
    auto r = call_and_wait(poster, [&] {
      if (c.outlast_bound) std::this_thread::sleep_until(until);
      frame_value = 7;
    }, c.bound);
    // A call that has started is waited for to its end, whatever the bound.
    EXPECT_TRUE(r) << (r ? "" : r.error());
    EXPECT_EQ(frame_value, 7);
    for (auto& t : threads) t.join();
  }
}

TEST(BoundedCall, a_call_dropped_unrun_ends_at_the_bound) {
  auto dropping = [](std::function<void()> fn) { fn = nullptr; };
  bool ran = false;
  auto r = call_and_wait(dropping, [&] { ran = true; }, 30ms);
  EXPECT_FALSE(r);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tevra
