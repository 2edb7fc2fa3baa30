#include "mail/host/backfill_figure.h"

#include <algorithm>

#include "mail/host/backfill_kept.h"

namespace tevra {

void start_backfill_run(BackfillPlan& plan, const std::vector<BackfillDue>& folders) {
  plan.under_way = true;
  plan.held.clear();
  for (const BackfillDue& f : folders)
    if (f.pending) plan.folders.insert(f.mailbox_id);
}

BackfillShare backfill_share(BackfillPlan& plan, const std::string& mailbox_id, std::size_t turn, std::size_t turns,
                             const BackfillPending& pending) {
  if (plan.folders.empty()) return BackfillShare{turn, turns, true};
  const bool mine = pending(mailbox_id);
  // One that has found history to fetch since the run started joins the count.
  if (mine) plan.folders.insert(mailbox_id);
  std::size_t before = 0;
  for (const std::string& id : plan.folders)
    if (!pending(id)) ++before;
  return BackfillShare{before, plan.folders.size(), mine};
}

bool end_backfill_run(BackfillPlan& plan, const BackfillPending& pending, const BackfillHeld& held) {
  plan.held.clear();
  bool left = false;
  for (const std::string& id : plan.folders) {
    if (!pending(id)) continue;
    left = true;
    if (held(id)) plan.held.push_back(id);
  }
  if (!left) {
    plan = BackfillPlan{};
    return true;
  }
  // History still to fetch with nothing holding it up (a folder reset meanwhile, say) waits for the
  // user to ask again; a held folder is waited for with the figure.
  plan.under_way = !plan.held.empty();
  return false;
}

std::optional<std::string> backfill_waits_on(const BackfillPlan& plan) {
  if (!plan.under_way || plan.held.empty()) return std::nullopt;
  return plan.held.front();
}

bool backfill_held_folder_due(const AccountContext& context, std::int64_t now) {
  const std::vector<std::string> held = context.backfill->lock_ignoring_poison()->held;
  return std::any_of(held.begin(), held.end(), [&](const std::string& id) {
    return !context.folder_faults || folder_due(*context.folder_faults, id, now);
  });
}

double raise_backfill_figure(BackfillPlan& plan, double figure) {
  if (!plan.shown || *plan.shown < figure) plan.shown = figure;
  return *plan.shown;
}

std::optional<double> backfill_figure_under_way(const BackfillPlan& plan) {
  return plan.under_way ? plan.shown : std::nullopt;
}

namespace {

void announce_locked(const AccountContext& context, SyncState state, std::optional<double> figure, bool save) {
  const std::string text(sync_state_text(state));
  if (save && context.store) (void)save_sync_state(*context.store, context.account_id, text, figure, std::nullopt);
  if (context.events) context.events->send(SyncStatusEvent{context.account_id, text, figure});
}

std::optional<SyncState> stored_state(MailStore& store, const std::string& account_id) {
  auto conn = store.read();
  auto st = conn->cached("SELECT sync_state FROM accounts WHERE id = ?1");
  if (!st) return std::nullopt;
  st->bind(1, account_id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  const std::string state = st->text(0);
  for (SyncState s : {SyncState::syncing, SyncState::idle})
    if (state == sync_state_text(s)) return s;
  return std::nullopt;
}

}  // namespace

void announce_account_state(const AccountContext& context, SyncState state, bool save) {
  // Under the plan's lock, so a stop or the backfill's end can't come between the figure read and
  // the news that carries it.
  auto plan = context.backfill->lock_ignoring_poison();
  const bool carries = state == SyncState::syncing || state == SyncState::idle;
  announce_locked(context, state, carries ? backfill_figure_under_way(*plan) : std::nullopt, save);
}

void end_backfill(const AccountContext& context, const BackfillPending& pending, const BackfillHeld& held,
                  bool stopped) {
  auto plan = context.backfill->lock_ignoring_poison();
  if (stopped) *plan = BackfillPlan{};
  // Once over, nothing is owed: a program started again does not take it up.
  if (stopped || end_backfill_run(*plan, pending, held)) forget_kept_backfill(context);
  announce_locked(context, SyncState::idle, backfill_figure_under_way(*plan), true);
}

void backfill_stopped(const AccountContext& context, bool request_dropped) {
  auto plan = context.backfill->lock_ignoring_poison();
  const bool told = backfill_figure_under_way(*plan).has_value();
  const bool waited = backfill_waits_on(*plan).has_value();
  *plan = BackfillPlan{};
  forget_kept_backfill(context);
  // A run under way says its own end; the news of a pass or of an idle account said the figure, and
  // a fetch waiting for a folder said what it waits for, with a figure or not: the page reads that
  // again on the news.
  if (!(waited || (request_dropped && told)) || !context.store) return;
  if (auto state = stored_state(*context.store, context.account_id))
    announce_locked(context, *state, std::nullopt, true);
}

}  // namespace tevra
