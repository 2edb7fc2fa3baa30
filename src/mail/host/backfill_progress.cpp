#include "mail/host/backfill_progress.h"

#include <algorithm>
#include <cmath>

#include "mail/sync/reconcile.h"

namespace tevra {

BackfillProgress::BackfillProgress(const SyncContext& context, std::size_t total, BackfillShare share)
    : BackfillProgress([&context](double fraction) { report_backfill_progress(context, fraction); },
                       [] { return Clock::now(); }, total, share) {}

BackfillProgress::BackfillProgress(Report report, Now now, std::size_t total, BackfillShare share)
    : report_(std::move(report)), now_(std::move(now)), total_(std::max<std::size_t>(total, 1)), share_(share) {}

double BackfillProgress::figure(double fraction) const {
  const std::size_t count = std::max<std::size_t>(share_.count, 1);
  const double before = static_cast<double>(std::min(share_.index, count));
  return std::min(1.0, (before + (share_.counted ? fraction : 0.0)) / static_cast<double>(count));
}

void BackfillProgress::held(std::size_t held) {
  const double fraction = static_cast<double>(std::min(held, total_)) / static_cast<double>(total_);
  // As the page rounds it.
  const long percent = std::lround(figure(fraction) * 100.0);
  const bool complete = held >= total_;
  if (reported_) {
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
  const double shown = figure(fraction);
  reported_ = fraction;
  shown_ = std::lround(shown * 100.0);
  last_ = now_();
  report_(shown);
}

}  // namespace tevra
