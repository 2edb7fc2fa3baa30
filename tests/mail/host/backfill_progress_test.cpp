// When a folder's backfill reports how far it has come, on a scripted clock: as chunks are stored,
// whenever the whole percent the page shows moves and the interval has passed; always at the start
// and at the end; never backwards.
#include "mail/host/backfill_progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace tevra {
namespace {

using namespace std::chrono_literals;
static_assert(kBackfillProgressInterval == 250ms, "the cases below are written for an interval of 250 ms");

struct Step {
  std::int64_t at_ms;
  std::size_t held;
};

struct Case {
  const char* name;
  std::size_t total;
  std::vector<Step> steps;
  std::vector<double> reported;
};

TEST(BackfillProgress, the_figure_moves_with_each_stored_chunk_without_flooding_the_page) {
  const Case cases[] = {
      {"a slow fetch reports every chunk of a batch, not once per batch",
       1234,
       {{0, 200}, {400, 300}, {800, 400}, {1200, 500}, {1600, 600}, {2000, 700}},
       {200.0 / 1234, 300.0 / 1234, 400.0 / 1234, 500.0 / 1234, 600.0 / 1234, 700.0 / 1234}},
      {"chunks stored faster than the interval wait for it; the end is said at once",
       1000,
       {{0, 0}, {100, 100}, {200, 200}, {260, 300}, {300, 400}, {320, 1000}},
       {0.0, 0.3, 1.0}},
      {"a chunk that does not move the shown percent is not news",
       100000,
       {{0, 50000}, {1000, 50100}, {2000, 50400}, {3000, 50600}},
       {0.5, 0.506}},
      {"what another task stored counts, and the end is said once",
       1000,
       {{0, 100}, {1000, 900}, {2000, 1000}, {3000, 1000}},
       {0.1, 0.9, 1.0}},
      {"a figure below the last one is never said",
       1000,
       {{0, 500}, {1000, 400}, {2000, 600}},
       {0.5, 0.6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackfillProgress::Clock::time_point now{};
    std::vector<double> reported;
    BackfillProgress progress([&](double fraction) { reported.push_back(fraction); }, [&] { return now; }, c.total);
    for (const auto& s : c.steps) {
      now = BackfillProgress::Clock::time_point{} + std::chrono::milliseconds(s.at_ms);
      progress.held(s.held);
    }
    ASSERT_EQ(reported.size(), c.reported.size());
    for (std::size_t i = 0; i < reported.size(); ++i) EXPECT_DOUBLE_EQ(reported[i], c.reported[i]) << i;
  }
}

}  // namespace
}  // namespace tevra
