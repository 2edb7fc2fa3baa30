#pragma once
// The account's history figure across the runs of one backfill and the tasks that take it up (Sync
// now, Retry and a new depth restart the account's task in the middle of it). The account's plan
// (AccountContext::backfill) names the folders the figure is made of and keeps the highest figure
// told, so no report goes below one the page saw. While a run of it is wanted or going on, the
// account's other news (a restarted task's own pass, a folder refused or answering again) carries
// that figure: the page keeps its line instead of taking them for the end of the fetch, which is
// told without a figure.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mail/actor/account_actor.h"
#include "mail/actor/running_account.h"
#include "mail/host/backfill_progress.h"

namespace tevra {

// One of the account's folders as a run starts, refused or not: whether its history is still to be
// fetched.
struct BackfillDue {
  std::string mailbox_id;
  bool pending = false;
};

// Whether a folder's history is still to be fetched, as the store says now.
using BackfillPending = std::function<bool(const std::string& mailbox_id)>;

// A run starts: the plan takes the folders with history to fetch, a refused one too (it keeps its
// part until it answers), beside the ones it named before. The figure is made of all of them. What
// the last run waited for is the new run's to find out again.
void start_backfill_run(BackfillPlan& plan, const std::vector<BackfillDue>& folders);

// The part of the figure of a folder whose turn has come, the `turn`-th of the run's `turns`: the
// plan's folders holding their history by now come before it, and one found to have history
// to fetch since the run started joins the plan. With nothing to fetch in sight (the plan empty),
// each folder of the run has an equal part, since one may find older mail after all.
[[nodiscard]] BackfillShare backfill_share(BackfillPlan& plan, const std::string& mailbox_id, std::size_t turn,
                                           std::size_t turns, const BackfillPending& pending);

// Whether the gate holds the folder back now: it carries a fault, whether its delay passed or not.
using BackfillHeld = std::function<bool(const std::string& mailbox_id)>;

// A run ended without failing: the backfill ends once none of its folders has history to fetch,
// and the plan is forgotten (the next backfill is a new one). A folder with history to fetch that
// the gate holds is waited for: the plan names it and keeps the figure under way, so the account's
// news goes on carrying it until that folder's turn comes. True when it ended.
bool end_backfill_run(BackfillPlan& plan, const BackfillPending& pending, const BackfillHeld& held);

// The folder the backfill waits for (the first, when several are held); none while a run goes on
// or when nothing holds it up.
[[nodiscard]] std::optional<std::string> backfill_waits_on(const BackfillPlan& plan);

// Whether a folder the backfill waits for may be tried at `now` (its fault is gone or its delay
// passed): the backfill is then asked for again, so no user action is needed to take it up.
[[nodiscard]] bool backfill_held_folder_due(const AccountContext& context, std::int64_t now);

// `figure` unless the plan told a higher one, which is then what is told; the plan keeps it.
[[nodiscard]] double raise_backfill_figure(BackfillPlan& plan, double figure);

// The figure the account's other news carries: the one told, while a run is wanted or going on.
[[nodiscard]] std::optional<double> backfill_figure_under_way(const BackfillPlan& plan);

// The account is in `state`: written to its row when `save`, and sent as sync_status. Syncing and
// idle carry the figure of a backfill under way.
void announce_account_state(const AccountContext& context, SyncState state, bool save = true);

// The backfill's run is over: one that ran (`stopped` false) ends as end_backfill_run says, one the
// user stopped is forgotten; once the backfill is over, its kept row goes. The account is announced
// idle: with the figure while the backfill waits for a held folder (the page keeps its line), else
// without one.
void end_backfill(const AccountContext& context, const BackfillPending& pending, const BackfillHeld& held,
                  bool stopped);

// The user stopped the backfill: it is forgotten, its kept row too. When no run was there to tell the
// end, the account's state is said again without a figure: a request no run had taken up yet was
// dropped while the account's news carried the figure, or the backfill waited for a held folder
// (which the page said, with a figure or without).
void backfill_stopped(const AccountContext& context, bool request_dropped);

}  // namespace tevra
