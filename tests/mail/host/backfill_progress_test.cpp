// When a folder's backfill reports how far it has come, on a scripted clock: as chunks are stored,
// whenever the whole percent the page shows moves and the interval has passed; always at the start,
// at the end of each batch and at the end; never backwards, also across the folders of one run and
// the tasks that take the backfill up.
#include "mail/host/backfill_progress.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mail/actor/running_account.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
static_assert(kBackfillProgressInterval == 250ms, "the cases below are written for an interval of 250 ms");

struct Step {
  std::int64_t at_ms;
  std::size_t held;
  bool batch_end = false;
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
      {"the end of a batch is said even within the interval",
       750,
       {{0, 200}, {100, 300}, {150, 400}, {180, 500}, {200, 600}, {220, 700}, {220, 700, true}, {240, 750}},
       {200.0 / 750, 700.0 / 750, 1.0}},
      {"a batch end already said is not said again",
       1000,
       {{0, 0}, {1000, 500}, {1000, 500, true}, {2000, 1000}, {2000, 1000, true}},
       {0.0, 0.5, 1.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackfillProgress::Clock::time_point now{};
    std::vector<double> reported;
    BackfillProgress progress([&](double fraction) { reported.push_back(fraction); }, [&] { return now; }, c.total);
    for (const auto& s : c.steps) {
      now = BackfillProgress::Clock::time_point{} + std::chrono::milliseconds(s.at_ms);
      if (s.batch_end) progress.batch_end(s.held);
      else progress.held(s.held);
    }
    ASSERT_EQ(reported.size(), c.reported.size());
    for (std::size_t i = 0; i < reported.size(); ++i) EXPECT_DOUBLE_EQ(reported[i], c.reported[i]) << i;
  }
}

// Three folders of one run, each starting with part of its window held: the page sees one figure
// for the account, which only grows and ends at 1.
TEST(BackfillProgress, the_folders_of_a_run_share_one_figure_that_only_grows) {
  struct Folder {
    std::size_t total;
    std::vector<std::size_t> held;
  };
  const std::vector<Folder> folders = {{1000, {120, 500, 820, 1000}}, {400, {0, 48, 400}}, {50, {10, 50}}};
  BackfillProgress::Clock::time_point now{};
  std::vector<double> reported;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    BackfillProgress progress([&](double fraction) { reported.push_back(fraction); }, [&] { return now; },
                              folders[i].total, BackfillShare{i, folders.size()});
    for (const std::size_t held : folders[i].held) {
      now += std::chrono::seconds(1);
      progress.held(held);
    }
  }
  ASSERT_GE(reported.size(), 3u);
  EXPECT_DOUBLE_EQ(reported.front(), 0.12 / 3);
  for (std::size_t i = 1; i < reported.size(); ++i) EXPECT_GE(reported[i], reported[i - 1]) << i;
  EXPECT_DOUBLE_EQ(reported.back(), 1.0);
  EXPECT_DOUBLE_EQ(reported[4], 1.0 / 3);  // the second folder starts where the first ended
}

// A folder thought to hold its history that finds older mail after all holds the figure where it is.
TEST(BackfillProgress, a_folder_outside_the_count_moves_the_figure_no_further) {
  BackfillProgress::Clock::time_point now{};
  std::vector<double> reported;
  BackfillProgress progress([&](double fraction) { reported.push_back(fraction); }, [&] { return now; }, 100,
                            BackfillShare{1, 2, false});
  for (const std::size_t held : {10u, 60u, 100u}) {
    now += std::chrono::seconds(1);
    progress.held(held);
  }
  ASSERT_FALSE(reported.empty());
  for (const double r : reported) EXPECT_DOUBLE_EQ(r, 0.5);
}

// One backfill over three folders, then four, through a restart: the account's plan keeps the
// highest figure told, so neither the restarted task (whose folder starts again from the floor
// last saved), nor the task it replaced finishing its chunk, nor a folder joining the count tells
// less than the page saw. Each rise is kept before it is told, so a program started again after
// any report goes on from at least that figure; a figure told again costs no write.
TEST(BackfillProgress, no_figure_told_goes_below_the_one_before_across_tasks_and_a_growing_count) {
  auto plan = std::make_shared<Guarded<BackfillPlan>>();
  BackfillProgress::Clock::time_point now{};
  std::vector<double> reported;
  std::vector<double> kept;
  const auto progress = [&](std::size_t total, BackfillShare share) {
    return BackfillProgress(
        [&](double fraction) {
          EXPECT_TRUE(!kept.empty() && kept.back() >= fraction) << "told " << fraction << " before it was kept";
          reported.push_back(fraction);
        },
        [&] { return now; }, total, share, plan, [&](const BackfillPlan& p) { kept.push_back(p.shown.value_or(-1)); });
  };
  const auto at = [&](double seconds) {
    now = BackfillProgress::Clock::time_point{} + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  };
  BackfillProgress replaced = progress(1000, {0, 3});
  at(0);
  replaced.held(200);
  at(1);
  replaced.held(600);
  // The restarted task: the same folder, from the floor saved before the replaced task's last chunks.
  BackfillProgress restarted = progress(1000, {0, 3});
  at(2);
  restarted.held(200);
  at(3);
  restarted.held(500);
  at(4);
  restarted.held(700);
  at(4.5);
  replaced.held(650);  // the replaced task's last chunk
  at(5);
  restarted.held(1000);
  // A fourth folder, refused until now, joins the count.
  BackfillProgress joined = progress(100, {1, 4});
  at(6);
  joined.held(0);
  at(7);
  joined.held(50);
  at(8);
  joined.held(100);
  const std::vector<double> expected = {0.2 / 3, 0.2, 0.2, 0.7 / 3, 0.7 / 3, 1.0 / 3, 1.0 / 3, 1.5 / 4, 2.0 / 4};
  ASSERT_EQ(reported.size(), expected.size());
  for (std::size_t i = 0; i < reported.size(); ++i) EXPECT_DOUBLE_EQ(reported[i], expected[i]) << i;
  EXPECT_DOUBLE_EQ(*plan->lock_ignoring_poison()->shown, 0.5);
  const std::vector<double> rises = {0.2 / 3, 0.2, 0.7 / 3, 1.0 / 3, 1.5 / 4, 2.0 / 4};
  ASSERT_EQ(kept.size(), rises.size());
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_DOUBLE_EQ(kept[i], rises[i]) << i;
}

}  // namespace
}  // namespace tevra
