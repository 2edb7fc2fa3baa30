#include "mail/host/backfill_progress.h"

#include <algorithm>
#include <cmath>

#include "mail/sync/reconcile.h"

namespace tevra {

BackfillProgress::BackfillProgress(const SyncContext& context, std::size_t total)
    : BackfillProgress([&context](double fraction) { report_backfill_progress(context, fraction); },
                       [] { return Clock::now(); }, total) {}

BackfillProgress::BackfillProgress(Report report, Now now, std::size_t total)
    : report_(std::move(report)), now_(std::move(now)), total_(std::max<std::size_t>(total, 1)) {}

void BackfillProgress::held(std::size_t held) {
  const double fraction = static_cast<double>(std::min(held, total_)) / static_cast<double>(total_);
  // As the page rounds it.
  const long percent = std::lround(fraction * 100.0);
  const bool complete = held >= total_;
  const auto now = now_();
  if (reported_) {
    if (complete ? *reported_ >= 1.0 : percent <= shown_ || now - last_ < kBackfillProgressInterval) return;
  }
  reported_ = fraction;
  shown_ = percent;
  last_ = now;
  report_(fraction);
}

}  // namespace tevra
