// The history an account still owes, as its `kv` row keeps it for a program started again: there
// from the ask to the backfill's end (or the user's Stop), carrying the folders and the highest
// figure told, and read back as a plan that goes on where it was and says which held folder it
// waits for. A row that can't be read still says the history is owed.
#include "mail/host/backfill_kept.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "mail/host/backfill_progress.h"
#include "mail/store/kv.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

class BackfillKept : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.account("acc", "a@example.org");
    context.account_id = "acc";
    context.store = fx.handle();
    context.events = std::make_shared<MailEventBus>(64);
  }
  // The row as kept, or "none".
  std::string row() {
    auto text = kv_get(fx.store(), "backfill_owed:acc");
    return text && *text ? **text : "none";
  }

  test::MailFixture fx;
  AccountContext context;
};

TEST_F(BackfillKept, kept_from_the_ask_to_the_end_with_the_highest_figure_told) {
  ASSERT_TRUE(keep_backfill_wanted(fx.store(), "acc"));
  EXPECT_EQ(row(), R"({"folders":[],"shown":null})");

  // A run starts and fills its first folder: the row follows it, each figure kept before it is told.
  {
    auto plan = context.backfill->lock_ignoring_poison();
    start_backfill_run(*plan, {{"acc|A", true}, {"acc|B", true}});
    keep_backfill_plan(context, *plan, KeptWrite::run_start);
  }
  EXPECT_EQ(row(), R"({"folders":["acc|A","acc|B"],"shown":null})");
  std::vector<std::string> rows_when_told;
  BackfillProgress::Clock::time_point now{};
  BackfillProgress progress([&](double) { rows_when_told.push_back(row()); }, [&] { return now; }, 100, {0, 2},
                            context.backfill,
                            [&](const BackfillPlan& p) { keep_backfill_plan(context, p, KeptWrite::progress); });
  progress.held(50);
  EXPECT_EQ(rows_when_told, std::vector<std::string>{R"({"folders":["acc|A","acc|B"],"shown":0.25})"});

  // The page asks again (it does at every start): the plan kept goes on, its figure too.
  ASSERT_TRUE(keep_backfill_wanted(fx.store(), "acc"));
  EXPECT_EQ(row(), R"({"folders":["acc|A","acc|B"],"shown":0.25})");

  // A run that ends waiting for a held folder still owes its history; once every folder holds its
  // history nothing is owed.
  const std::set<std::string> left = {"acc|B"};
  end_backfill(context, [&](const std::string& id) { return left.contains(id); },
               [](const std::string&) { return true; }, false);
  EXPECT_EQ(row(), R"({"folders":["acc|A","acc|B"],"shown":0.25})");
  end_backfill(context, [](const std::string&) { return false; }, [](const std::string&) { return false; }, false);
  EXPECT_EQ(row(), "none");
}

// However the user stops it, nothing is owed any more: a program started again does not take up
// what was stopped, and a report of the run still finishing its chunk brings no row back.
TEST_F(BackfillKept, a_stop_forgets_what_was_owed) {
  struct Case {
    const char* name;
    bool through_the_run;  // the run notices the stop; else the stop comes while nothing runs
  };
  for (const Case c : {Case{"a run under way", true}, Case{"a fetch waiting between runs", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(keep_backfill_wanted(fx.store(), "acc"));
    {
      auto plan = context.backfill->lock_ignoring_poison();
      start_backfill_run(*plan, {{"acc|A", true}});
      keep_backfill_plan(context, *plan, KeptWrite::run_start);
    }
    if (c.through_the_run) {
      backfill_stopped(context, false);
      BackfillProgress late([](double) {}, [] { return BackfillProgress::Clock::time_point{}; }, 10, {0, 1},
                            context.backfill,
                            [&](const BackfillPlan& p) { keep_backfill_plan(context, p, KeptWrite::progress); });
      late.held(5);
      EXPECT_EQ(row(), "none") << "a late report brought the wish back";
      end_backfill(context, [](const std::string&) { return true; }, [](const std::string&) { return false; }, true);
    } else {
      context.backfill->lock_ignoring_poison()->held = {"acc|A"};
      backfill_stopped(context, false);
    }
    EXPECT_EQ(row(), "none");
  }
}

// The account's row must be there: a request reaching the task of an account being removed
// leaves nothing behind it.
TEST_F(BackfillKept, nothing_is_kept_for_an_account_that_is_gone) {
  fx.exec("DELETE FROM accounts WHERE id = 'acc'");
  ASSERT_TRUE(keep_backfill_wanted(fx.store(), "acc"));
  {
    auto plan = context.backfill->lock_ignoring_poison();
    start_backfill_run(*plan, {{"acc|A", true}});
    keep_backfill_plan(context, *plan, KeptWrite::run_start);
  }
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM kv"), 0);
}

// A program started again reads the row back: the plan goes on with its folders and figure, a run
// is wanted, and the folders with history to fetch that the gate holds are waited for at once. A
// row that can't be read still owes the history; its figure starts over.
TEST_F(BackfillKept, a_program_started_again_takes_up_what_was_kept) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::set<std::string>> folders;  // none: nothing owed
    std::optional<double> shown;
    std::optional<std::string> waits_on;
  };
  const Case cases[] = {
      {"nothing kept", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"a fetch waiting for C", R"({"folders":["acc|A","acc|B","acc|C"],"shown":0.667})",
       std::set<std::string>{"acc|A", "acc|B", "acc|C"}, 0.667, "acc|C"},
      {"asked for, no run yet", R"({"folders":[],"shown":null})", std::set<std::string>{}, std::nullopt,
       std::nullopt},
      {"a figure out of range is not trusted", R"({"folders":["acc|B"],"shown":1.5})", std::set<std::string>{"acc|B"},
       std::nullopt, std::nullopt},
      {"not a record", "{\"folders\": 7", std::set<std::string>{}, std::nullopt, std::nullopt},
      {"folders of the wrong kind", R"({"folders":[1],"shown":0.5})", std::set<std::string>{}, std::nullopt,
       std::nullopt},
      {"a figure of the wrong kind", R"({"folders":["acc|A"],"shown":"half"})", std::set<std::string>{}, std::nullopt,
       std::nullopt},
  };
  // B and C still have history to fetch; C and D are held by the gate.
  const BackfillPending pending = [](const std::string& id) { return id == "acc|B" || id == "acc|C"; };
  const BackfillHeld held = [](const std::string& id) { return id == "acc|C" || id == "acc|D"; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.exec("DELETE FROM kv");
    if (c.stored) ASSERT_TRUE(kv_put(fx.store(), "backfill_owed:acc", *c.stored));
    auto kept = kept_backfill(fx.store(), "acc");
    ASSERT_EQ(kept.has_value(), c.folders.has_value());
    if (!kept) continue;
    BackfillPlan plan;
    resume_backfill(plan, std::move(*kept), pending, held);
    EXPECT_EQ(plan.folders, *c.folders);
    EXPECT_EQ(backfill_figure_under_way(plan), c.shown);
    EXPECT_EQ(backfill_waits_on(plan), c.waits_on);
    EXPECT_TRUE(plan.under_way) << "a run is wanted";
  }
}

}  // namespace
}  // namespace tevra
