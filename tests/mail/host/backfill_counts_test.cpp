// How often a backfill sends counts, on a scripted clock: never closer than the interval, further
// apart when they cost more, always after the last batch, and once more at the end when owed.
#include "mail/host/backfill_counts.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tevra {
namespace {

using namespace std::chrono_literals;
// A share of 20 means counts that took some time hold the next ones off for 20 times as long, when
// that exceeds the interval. Sent at 1000 and taking 100 ms, they end at 1100, and 20 x 100 = 2000
// puts the next at 3100. Taking 10 ms, 200 is below the interval, so it is 1010 + 1000 = 2010.
static_assert(kBackfillCountsInterval == 1000ms && kBackfillCountsCostShare == 20,
              "the cases below are written for an interval of 1 s and a share of 20");

// The first three kinds call into the batch methods, `last` being a `batch_done(true)`; `end`
// destroys the object, which is when owed counts go out.
struct Event {
  enum Kind { started, done, last, end } kind;
  std::int64_t at_ms;
  std::int64_t cost_ms = 0;  // how long the counts take when this event sends them
};

struct Case {
  const char* name;
  std::vector<Event> events;
  std::vector<std::int64_t> sent_at_ms;
};

TEST(BackfillCounts, counts_are_paced_by_the_interval_and_their_own_cost) {
  using E = Event;
  const Case cases[] = {
      {"none before an interval from the start, then one an interval after the last ended",
       {{E::started, 0}, {E::done, 500}, {E::started, 500}, {E::done, 999}, {E::started, 999},
        {E::done, 1000, 10}, {E::started, 1010}, {E::done, 2009}, {E::started, 2009}, {E::done, 2010}, {E::end, 2010}},
       {1000, 2010}},
      {"a count that took 100 ms keeps the next 2 s away",
       {{E::started, 0}, {E::done, 1000, 100}, {E::started, 1100}, {E::done, 3099}, {E::started, 3099},
        {E::done, 3100}, {E::end, 3100}},
       {1000, 3100}},
      {"the last batch sends however recent the last counts",
       {{E::started, 0}, {E::done, 10}, {E::started, 10}, {E::last, 20}, {E::end, 20}},
       {20}},
      {"counts a batch left unsent go out once at the end",
       {{E::started, 0}, {E::done, 10}, {E::end, 30}},
       {30}},
      {"a batch that stopped before its end still owes them",
       {{E::started, 0}, {E::end, 5}},
       {5}},
      {"nothing owed: nothing more at the end",
       {{E::started, 0}, {E::done, 1000}, {E::end, 1001}},
       {1000}},
      {"a backfill with no batch sends nothing", {{E::end, 5000}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The callbacks capture these locals by reference and may run from the destructor of `counts`,
    // so they are declared before it and outlive it, even when an ASSERT returns early.
    BackfillCounts::Clock::time_point now{};
    std::int64_t cost = 0;
    std::vector<std::int64_t> sent;
    const auto ms = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count(); };
    std::optional<BackfillCounts> counts;
    counts.emplace(
        [&]() -> StoreResult<void> {
          // Noted before the clock moves, so `sent` holds when each send began, not when it ended.
          sent.push_back(ms());
          now += std::chrono::milliseconds(cost);
          return {};
        },
        [&] { return now; });
    for (const auto& e : c.events) {
      // A send moves the clock by its cost, so an event scripted before that send ended would turn
      // time back.
      ASSERT_GE(e.at_ms, ms()) << "events in time order";
      now = BackfillCounts::Clock::time_point{} + std::chrono::milliseconds(e.at_ms);
      cost = e.cost_ms;
      switch (e.kind) {
        case E::started: counts->batch_started(); break;
        case E::done: ASSERT_TRUE(counts->batch_done(false)); break;
        case E::last: ASSERT_TRUE(counts->batch_done(true)); break;
        // Destroying it here, not at the end of the loop body, lets the final send reach `sent`
        // before the comparison.
        case E::end: counts.reset(); break;
      }
    }
    EXPECT_EQ(sent, c.sent_at_ms);
  }
}

TEST(BackfillCounts, a_failed_send_is_answered_and_owes_nothing_more) {
  int sends = 0;
  BackfillCounts::Clock::time_point now{};
  {
    BackfillCounts counts(
        [&]() -> StoreResult<void> {
          ++sends;
          return std::unexpected(mail_error_msg("disk I/O error"));
        },
        [&] { return now; });
    counts.batch_started();
    // The clock never leaves zero, so only being the last batch makes this send.
    auto r = counts.batch_done(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "mail store: disk I/O error");
  }
  EXPECT_EQ(sends, 1) << "the backfill stops on the error; the end does not try again";
}

}  // namespace
}  // namespace tevra
