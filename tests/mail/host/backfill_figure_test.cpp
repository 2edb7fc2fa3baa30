// The account's history figure across the runs of one backfill: which folders it is made of (a
// refused one keeps its part, one found since joins), when the backfill ends, waits for a held
// folder or is forgotten, and the account's other news carrying the figure while a run is wanted,
// waiting or going on.
#include "mail/host/backfill_figure.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/mail_fixture.h"

namespace tevra {
namespace {

struct PlanCase {
  const char* name;
  std::set<std::string> planned;        // named by the backfill before this run
  std::set<std::string> pending;        // history still to fetch, as the store says at the start
  std::vector<std::string> folders;     // the account's folders, in order
  std::set<std::string> refused;        // of them, the ones whose turn can't come
  std::set<std::string> found;          // found to have history to fetch once the run started
  std::vector<BackfillShare> shares;    // the parts of the others, in turn
  std::set<std::string> planned_after;  // what the plan names after the run
};

TEST(BackfillFigure, the_plan_names_the_folders_the_figure_is_made_of) {
  const PlanCase cases[] = {
      {"a new backfill: each folder with history to fetch fills an equal part in turn",
       {}, {"A", "B", "C"}, {"A", "B", "C"}, {}, {},
       {{0, 3, true}, {1, 3, true}, {2, 3, true}}, {"A", "B", "C"}},
      {"a folder holding its history moves the figure no further",
       {}, {"B", "C"}, {"A", "B", "C"}, {}, {},
       {{0, 2, false}, {0, 2, true}, {1, 2, true}}, {"B", "C"}},
      {"a restarted task: the folders filled a task ago come first",
       {"A", "B", "C"}, {"C"}, {"A", "B", "C"}, {}, {},
       {{2, 3, false}, {2, 3, false}, {2, 3, true}}, {"A", "B", "C"}},
      {"a refused folder keeps its part: the figure can't say the whole history without it",
       {}, {"A", "B", "C"}, {"A", "B", "C"}, {"B"}, {},
       {{0, 3, true}, {1, 3, true}}, {"A", "B", "C"}},
      {"the refused folder answering again takes up its part",
       {"A", "B", "C"}, {"B"}, {"A", "B", "C"}, {}, {},
       {{2, 3, false}, {2, 3, true}, {3, 3, false}}, {"A", "B", "C"}},
      {"a folder found to have history to fetch once the run started joins the count",
       {}, {"A"}, {"A", "B"}, {}, {"B"},
       {{0, 1, true}, {1, 2, true}}, {"A", "B"}},
      {"nothing to fetch in sight: each folder has an equal part, since one may find older mail",
       {}, {}, {"A", "B"}, {}, {},
       {{0, 2, true}, {1, 2, true}}, {}},
      {"nothing to fetch in the folders that answer, but in a refused one",
       {}, {"B"}, {"A", "B"}, {"B"}, {},
       {{0, 1, false}}, {"B"}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    BackfillPlan plan{c.planned, 0.1, false};
    std::set<std::string> pending = c.pending;
    const BackfillPending is_pending = [&](const std::string& id) { return pending.contains(id); };
    std::vector<BackfillDue> seen;
    std::vector<std::string> due;
    for (const std::string& f : c.folders) {
      seen.push_back(BackfillDue{f, pending.contains(f)});
      if (!c.refused.contains(f)) due.push_back(f);
    }
    start_backfill_run(plan, seen);
    EXPECT_TRUE(plan.under_way);
    pending.insert(c.found.begin(), c.found.end());
    std::vector<BackfillShare> shares;
    for (std::size_t i = 0; i < due.size(); ++i) {
      shares.push_back(backfill_share(plan, due[i], i, due.size(), is_pending));
      pending.erase(due[i]);  // its turn fills it
    }
    ASSERT_EQ(shares.size(), c.shares.size());
    for (std::size_t i = 0; i < shares.size(); ++i) {
      EXPECT_EQ(shares[i].index, c.shares[i].index) << due[i];
      EXPECT_EQ(shares[i].count, c.shares[i].count) << due[i];
      EXPECT_EQ(shares[i].counted, c.shares[i].counted) << due[i];
    }
    EXPECT_EQ(plan.folders, c.planned_after);
  }
}

// A run that passed over a folder the gate holds leaves the backfill waiting for it with its
// figure, which the account's news keeps carrying and the next run takes up; history left to fetch
// with nothing holding it up waits for the user instead. Once every folder holds its history the
// backfill is forgotten.
TEST(BackfillFigure, a_run_ends_the_backfill_only_once_its_folders_hold_their_history) {
  struct Case {
    const char* name;
    std::set<std::string> held;
    bool under_way;
    std::optional<std::string> waits_on;
  };
  const Case cases[] = {
      {"B held back by a fault: waited for", {"B"}, true, "B"},
      {"B held too, but A holds its history: only B is waited for", {"A", "B"}, true, "B"},
      {"B left with nothing holding it (reset meanwhile): no run is wanted", {}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> pending = {"B"};
    const BackfillPending is_pending = [&](const std::string& id) { return pending.contains(id); };
    const BackfillHeld is_held = [&](const std::string& id) { return c.held.contains(id); };
    BackfillPlan plan{{"A", "B"}, 0.5, true};
    EXPECT_FALSE(end_backfill_run(plan, is_pending, is_held));
    EXPECT_EQ(plan.folders, (std::set<std::string>{"A", "B"}));
    EXPECT_EQ(plan.shown, 0.5);
    EXPECT_EQ(plan.under_way, c.under_way);
    EXPECT_EQ(backfill_waits_on(plan), c.waits_on);
    EXPECT_EQ(backfill_figure_under_way(plan), c.under_way ? std::optional<double>(0.5) : std::nullopt);

    start_backfill_run(plan, {{"A", false}, {"B", true}});
    EXPECT_EQ(backfill_figure_under_way(plan), 0.5);
    EXPECT_EQ(backfill_waits_on(plan), std::nullopt) << "a run going on waits for nothing";
    EXPECT_DOUBLE_EQ(raise_backfill_figure(plan, 0.25), 0.5) << "never below what was told";
    EXPECT_DOUBLE_EQ(raise_backfill_figure(plan, 0.75), 0.75);
    pending.clear();
    EXPECT_TRUE(end_backfill_run(plan, is_pending, is_held));
    EXPECT_TRUE(plan.folders.empty());
    EXPECT_TRUE(plan.held.empty());
    EXPECT_EQ(plan.shown, std::nullopt) << "the next backfill is a new one";
    EXPECT_FALSE(plan.under_way);
  }
}

// The backfill is asked for again once a folder it waits for may be tried: its fault gone, or its
// delay passed; a fault elsewhere, or one still waiting, asks for nothing.
TEST(BackfillFigure, a_held_folder_that_may_be_tried_again_asks_for_the_backfill) {
  AccountContext context;
  const std::int64_t now = 1'000'000;
  FolderFault fault;
  fault.path = "B";
  fault.work = FolderWork::status;  // a STATUS poll's fault holds the folder's history as well
  fault.command = "STATUS";
  (void)note_folder_refused(*context.folder_faults, "B", fault, now, {});
  fault.path = "C";
  (void)note_folder_refused(*context.folder_faults, "C", fault, now - 40'000, {});
  struct Case {
    const char* name;
    std::vector<std::string> held;
    std::int64_t at;
    bool due;
  };
  const Case cases[] = {
      {"nothing waited for", {}, now + 60'000, false},
      {"B within its delay", {"B"}, now + 1'000, false},
      {"B once its delay passed", {"B"}, now + 30'000, true},
      {"C's delay passed, but the backfill waits for B", {"B"}, now - 10'000 + 30'000, false},
      {"a folder whose fault is gone", {"D"}, now, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    context.backfill->lock_ignoring_poison()->held = c.held;
    EXPECT_EQ(backfill_held_folder_due(context, c.at), c.due);
  }
}

// The account's news, as the page hears it and as its row keeps it.
class AccountNews : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.account("acc", "a@example.org");
    context.account_id = "acc";
    context.store = fx.handle();
    context.events = events;
  }
  struct Heard {
    std::string state;
    std::optional<double> progress;
    bool operator==(const Heard&) const = default;
  };
  std::vector<Heard> heard() {
    std::vector<Heard> out;
    for (;;) {
      auto got = rx.try_recv();
      if (!std::holds_alternative<MailEvent>(got)) break;
      if (auto* s = std::get_if<SyncStatusEvent>(&std::get<MailEvent>(got))) out.push_back({s->state, s->progress});
    }
    return out;
  }
  std::string row() {
    return fx.scalar_text(
        "SELECT sync_state || '/' || COALESCE(backfill_progress, 'none') FROM accounts WHERE id = 'acc'");
  }
  void set_plan(BackfillPlan plan) { *context.backfill->lock_ignoring_poison() = std::move(plan); }

  test::MailFixture fx;
  std::shared_ptr<MailEventBus> events = std::make_shared<MailEventBus>(64);
  MailEventBus::Receiver rx = events->subscribe();
  AccountContext context;
};

TEST_F(AccountNews, a_pass_or_folder_news_carries_the_figure_only_while_a_run_is_wanted) {
  struct Case {
    const char* name;
    BackfillPlan plan;
    SyncState state;
    bool save;
    Heard said;
    std::string row;
  };
  const Case cases[] = {
      {"a restarted task's pass in the middle of a fetch", {{"A"}, 0.45, true}, SyncState::syncing, true,
       {"syncing", 0.45}, "syncing/0.45"},
      {"its end, before the fetch is taken up", {{"A"}, 0.45, true}, SyncState::idle, true, {"idle", 0.45},
       "idle/0.45"},
      {"folder news in the middle of a fetch, the row left as it is", {{"A"}, 0.45, true}, SyncState::idle, false,
       {"idle", 0.45}, "idle/0.45"},
      {"a first sync says no figure", {{"A"}, 0.45, true}, SyncState::first_sync, true, {"first_sync", std::nullopt},
       "first_sync/none"},
      {"a fetch left with nothing holding it up", {{"A"}, 0.45, false}, SyncState::syncing, true,
       {"syncing", std::nullopt}, "syncing/none"},
      {"a fetch that told no figure yet", {{"A"}, std::nullopt, true}, SyncState::idle, true, {"idle", std::nullopt},
       "idle/none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_plan(c.plan);
    announce_account_state(context, c.state, c.save);
    EXPECT_EQ(heard(), std::vector<Heard>{c.said});
    EXPECT_EQ(row(), c.row);
  }
}

// A Stop forgets the backfill. When it dropped a request no run had taken up while the account's
// news said the figure, or the fetch waited for a held folder (which the page says, figure or not),
// that news is said again without it: no run is there to say the end.
TEST_F(AccountNews, a_stop_forgets_the_backfill_and_says_the_figure_no_more) {
  struct Case {
    const char* name;
    std::string row_state;  // as the account's row has it when Stop comes
    bool told;              // the news carried the figure
    bool dropped;           // a request was waiting
    std::vector<Heard> said;
    std::string row;
    std::vector<std::string> held = {};  // the folders the fetch waits for
    bool figure = true;                   // a figure was told
  };
  const Case cases[] = {
      {"in a restarted task's pass", "syncing", true, true, {{"syncing", std::nullopt}}, "syncing/none"},
      {"between the pass and the fetch", "idle", true, true, {{"idle", std::nullopt}}, "idle/none"},
      {"while a run fetches, which says its own end", "backfilling", true, true, {}, "backfilling/0.45"},
      {"a run going on, nothing waiting", "idle", true, false, {}, "idle/0.45"},
      {"a fetch stopped waiting with no figure told", "idle", false, true, {}, "idle/0.45"},
      {"a fetch waiting for a held folder, no run to say its end", "idle", true, false, {{"idle", std::nullopt}},
       "idle/none", {"A"}},
      {"a fetch waiting for a held folder before any figure was told", "idle", true, false,
       {{"idle", std::nullopt}}, "idle/none", {"A"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.exec("UPDATE accounts SET sync_state = '" + c.row_state + "', backfill_progress = 0.45 WHERE id = 'acc'");
    set_plan(BackfillPlan{{"A"}, c.figure ? std::optional<double>(0.45) : std::nullopt, c.told, c.held});
    backfill_stopped(context, c.dropped);
    EXPECT_EQ(heard(), c.said);
    EXPECT_EQ(row(), c.row);
    const BackfillPlan left = *context.backfill->lock_ignoring_poison();
    EXPECT_TRUE(left.folders.empty());
    EXPECT_EQ(left.shown, std::nullopt);
  }
}

// The end of a run says the account idle: without a figure once the fetch is over or stopped, with
// it while the fetch waits for a folder the gate holds, so the page keeps its line.
TEST_F(AccountNews, the_end_of_a_run_says_idle_with_the_figure_only_while_it_waits) {
  const BackfillPending b_pending = [](const std::string& id) { return id == "B"; };
  struct Case {
    const char* name;
    bool stopped;
    bool b_held;
    Heard said;
    std::string row;
    std::optional<double> shown;
    bool under_way;
  };
  const Case cases[] = {
      {"stopped", true, true, {"idle", std::nullopt}, "idle/none", std::nullopt, false},
      {"ran, B held back", false, true, {"idle", 0.5}, "idle/0.5", 0.5, true},
      {"ran, B left with nothing holding it", false, false, {"idle", std::nullopt}, "idle/none", 0.5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_plan(BackfillPlan{{"A", "B"}, 0.5, true});
    end_backfill(context, b_pending, [&](const std::string& id) { return c.b_held && id == "B"; }, c.stopped);
    EXPECT_EQ(heard(), std::vector<Heard>{c.said});
    EXPECT_EQ(row(), c.row);
    const BackfillPlan left = *context.backfill->lock_ignoring_poison();
    EXPECT_EQ(left.shown, c.shown);
    EXPECT_EQ(left.under_way, c.under_way);
  }
}

}  // namespace
}  // namespace tevra
