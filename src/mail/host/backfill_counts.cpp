/*
 * Spaces out a backfill's count events by timing each send and making the next gap grow with its
 * cost.
 */
#include "mail/host/backfill_counts.h"

#include <algorithm>

#include "mail/sync/sync_events.h"

namespace tevra {

BackfillCounts::BackfillCounts(const SyncContext& context)
    : BackfillCounts([&context] { return emit_counts_only(context); }, [] { return Clock::now(); }) {}

BackfillCounts::BackfillCounts(Send send, Now now) : send_(std::move(send)), now_(std::move(now)), last_(now_()) {}

BackfillCounts::~BackfillCounts() {
  if (owed_) (void)send_();
}

StoreResult<void> BackfillCounts::batch_done(bool last) {
  const auto start = now_();
  if (!last && start - last_ < gap_) return {};
  owed_ = false;
  auto sent = send_();
  last_ = now_();
  // A send that took 100 ms sets a gap of 2 s; one of 10 ms would give 200 ms, so the one-second
  // floor applies.
  gap_ = std::max<Clock::duration>(kBackfillCountsInterval, (last_ - start) * kBackfillCountsCostShare);
  return sent;
}

}  // namespace tevra
