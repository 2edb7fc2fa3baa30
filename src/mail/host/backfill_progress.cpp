/*
 * Turns a folder's count of stored UIDs into the account's figure and decides when to tell it.
 * held and batch_end each reduce the count to a fraction of the window and apply their own test
 * for staying quiet. report then records the fraction and, when there is a plan, raises the plan's
 * figure and keeps it before telling it.
 */
#include "mail/host/backfill_progress.h"

#include <algorithm>
#include <cmath>

#include "mail/actor/running_account.h"
#include "mail/host/backfill_figure.h"
#include "mail/sync/reconcile.h"

namespace tevra {

// The report callback holds a reference to context, so context must outlive this object.
BackfillProgress::BackfillProgress(const SyncContext& context, std::size_t total, BackfillShare share, Plan plan,
                                   Keep keep)
    : BackfillProgress([&context](double fraction) { report_backfill_progress(context, fraction); },
                       [] { return Clock::now(); }, total, share, std::move(plan), std::move(keep)) {}

BackfillProgress::BackfillProgress(Report report, Now now, std::size_t total, BackfillShare share, Plan plan,
                                   Keep keep)
    : report_(std::move(report)),
      now_(std::move(now)),
      total_(std::max<std::size_t>(total, 1)),
      share_(share),
      plan_(std::move(plan)),
      keep_(std::move(keep)) {}

double BackfillProgress::figure(double fraction) const {
  const std::size_t count = std::max<std::size_t>(share_.count, 1);
  const double before = static_cast<double>(std::min(share_.index, count));
  // With index 1, count 4 and half the window stored, this is (1 + 0.5) / 4 = 0.375, shown as 38
  // percent; a folder not counted stays at 0.25.
  return std::min(1.0, (before + (share_.counted ? fraction : 0.0)) / static_cast<double>(count));
}

void BackfillProgress::held(std::size_t held) {
  const double fraction = static_cast<double>(std::min(held, total_)) / static_cast<double>(total_);
  // As the page rounds it.
  const long percent = std::lround(figure(fraction) * 100.0);
  const bool complete = held >= total_;
  if (reported_) {
    // shown_ can be above this folder's own figure when the plan told a higher one; the folder
    // then stays quiet until it passes that percent or completes its window.
    if (complete ? *reported_ >= 1.0 : percent <= shown_ || now_() - last_ < kBackfillProgressInterval) return;
  }
  report(fraction);
}

void BackfillProgress::batch_end(std::size_t held) {
  const double fraction = static_cast<double>(std::min(held, total_)) / static_cast<double>(total_);
  if (reported_ && fraction <= *reported_) return;
  report(fraction);
}

void BackfillProgress::report(double fraction) {
  reported_ = fraction;
  last_ = now_();
  if (!plan_) {
    const double shown = figure(fraction);
    shown_ = std::lround(shown * 100.0);
    report_(shown);
    return;
  }
  // Told under the plan's lock, so another task of the account reporting at once can't tell a
  // lower figure after a higher one.
  auto plan = plan_->lock_ignoring_poison();
  const std::optional<double> before = plan->shown;
  const double shown = raise_backfill_figure(*plan, figure(fraction));
  if (keep_ && before != plan->shown) keep_(*plan);
  shown_ = std::lround(shown * 100.0);
  report_(shown);
}

}  // namespace tevra
