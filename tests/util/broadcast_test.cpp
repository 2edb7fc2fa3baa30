/*
 * Exercises a bounded broadcast channel whose receivers each read at their own pace. The tests
 * send through a bus and then empty its receivers with drain, which folds the outcomes of try_recv
 * into a list of values and an optional list of gap sizes. They cover late subscription, overrun
 * of the ring and several threads sending at once.
 */
#include "util/broadcast.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tevra {
namespace {

std::vector<int> drain(Broadcast<int>::Receiver& rx, std::vector<std::uint64_t>* lags = nullptr) {
  std::vector<int> got;
  while (true) {
    auto r = rx.try_recv();
    if (std::holds_alternative<BroadcastEmpty>(r)) return got;
    // A lag report takes the place of a value and doesn't end the stream: the next try_recv goes
    // on with the oldest value still held.
    if (auto* lag = std::get_if<BroadcastLagged>(&r)) {
      if (lags) lags->push_back(lag->missed);
      continue;
    }
    got.push_back(std::get<int>(r));
  }
}

TEST(Broadcast, every_receiver_sees_values_sent_after_it_subscribed_in_order) {
  Broadcast<int> bus(8);
  EXPECT_EQ(bus.send(0), 0u);  // nobody listens: discarded
  auto a = bus.subscribe();
  EXPECT_EQ(bus.send(1), 1u);
  auto b = bus.subscribe();
  EXPECT_EQ(bus.send(2), 2u);
  bus.send(3);
  EXPECT_EQ(drain(a), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(drain(b), (std::vector<int>{2, 3}));
  b.close();
  EXPECT_EQ(bus.receiver_count(), 1u);
  EXPECT_EQ(bus.send(4), 1u);
  EXPECT_EQ(drain(a), (std::vector<int>{4}));
}

TEST(Broadcast, a_lagging_receiver_skips_what_it_lost_and_is_told_how_much) {
  Broadcast<int> bus(1024);
  auto slow = bus.subscribe();
  auto fast = bus.subscribe();
  // 1030 sends into 1024 slots push out 0 to 5, so slow misses 6 and starts at 6.
  for (int i = 0; i < 1030; ++i) {
    bus.send(i);
    if (i < 10) (void)drain(fast);
  }
  std::vector<std::uint64_t> lags;
  auto got = drain(slow, &lags);
  EXPECT_EQ(lags, (std::vector<std::uint64_t>{6}));
  ASSERT_EQ(got.size(), 1024u);
  EXPECT_EQ(got.front(), 6);
  EXPECT_EQ(got.back(), 1029);
  // The other receiver read the first ten in time: it is not behind by more than the ring holds.
  std::vector<std::uint64_t> fast_lags;
  auto fast_got = drain(fast, &fast_lags);
  EXPECT_TRUE(fast_lags.empty());
  ASSERT_EQ(fast_got.size(), 1020u);
  EXPECT_EQ(fast_got.front(), 10);
}

TEST(Broadcast, wake_ups_follow_each_send_and_concurrent_senders_lose_nothing) {
  // The capacity of 65536 exceeds the 4000 sends, so the undrained receiver can't lag.
  Broadcast<int> bus(1 << 16);
  auto rx = bus.subscribe();
  std::atomic<int> wakes{0};
  rx.set_wake([&] { ++wakes; });
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&bus, t] {
      for (int i = 0; i < 1000; ++i) bus.send(t * 1000 + i);
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(wakes.load(), 4000);
  auto got = drain(rx);
  ASSERT_EQ(got.size(), 4000u);
  // Each sender's values arrive in its own order.
  std::vector<int> last(4, -1);
  // Values are t * 1000 + i: 2017 is sender 2, item 17.
  for (int v : got) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

}  // namespace
}  // namespace tevra
