// The store's thread for header chunks: one thread for every job, in order,
// results and failures handed back, and a job never outlived by its caller.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mail/store/store_thread.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

TEST(StoreThread, jobs_run_in_order_on_one_thread_with_their_results) {
  StoreThread chunks;
  std::vector<int> order;
  std::vector<pid_t> threads;
  std::vector<PendingStore> pending;
  for (int i = 0; i < 50; ++i) {
    pending.push_back(chunks.submit([i, &order, &threads]() -> StoreResult<void> {
      order.push_back(i);
      threads.push_back(::gettid());
      if (i == 7) return std::unexpected(mail_error_msg("chunk 7 failed"));
      return {};
    }));
  }
  for (int i = 0; i < 50; ++i) {
    auto r = pending[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(r.has_value(), i != 7) << i;
    if (i == 7) {
      EXPECT_EQ(r.error().text(), "mail store: chunk 7 failed");
    }
  }
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  ASSERT_EQ(threads.size(), 50u);
  EXPECT_NE(threads.front(), ::gettid());
  for (pid_t t : threads) EXPECT_EQ(t, threads.front());

  // A later job, after the thread sat idle, runs on that same thread.
  std::this_thread::sleep_for(50ms);
  pid_t later = 0;
  ASSERT_TRUE(chunks.submit([&later]() -> StoreResult<void> {
                      later = ::gettid();
                      return {};
                    }).get());
  EXPECT_EQ(later, threads.front());
}

TEST(StoreThread, dropped_job_is_waited_for_and_a_throw_reaches_the_caller) {
  StoreThread chunks;
  std::atomic<bool> done = false;
  {
    // The job uses the caller's data: dropping its handle must wait for it.
    auto pending = chunks.submit([&done]() -> StoreResult<void> {
      std::this_thread::sleep_for(100ms);
      done = true;
      return {};
    });
  }
  EXPECT_TRUE(done.load());
  auto thrown = chunks.submit([]() -> StoreResult<void> { throw std::runtime_error("bad chunk"); });
  EXPECT_THROW((void)thrown.get(), std::runtime_error);
  // The thread goes on after a throw.
  EXPECT_TRUE(chunks.submit([]() -> StoreResult<void> { return {}; }).get());
}

}  // namespace
}  // namespace tevra
