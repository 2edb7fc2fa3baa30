#pragma once
// When a backfill announces fresh counts. Computing them reads every unread thread view, a cost
// that grows with the mailbox (a tenth of a second at 300,000 messages), and it holds up the next
// batch. So between batches they go out at most once per interval, and no more often than keeps
// them to a twentieth of the backfill's time; whatever the backfill leaves unannounced goes out
// when the folder's backfill ends, on any path.
#include <chrono>
#include <functional>

#include "mail/store/error.h"
#include "mail/sync/sync_types.h"

namespace tevra {

// Between a backfill's batches, counts go out at most this often (always after its last batch).
inline constexpr std::chrono::milliseconds kBackfillCountsInterval{1000};
// Between counts, at least this many times as long as the last one took to compute.
inline constexpr int kBackfillCountsCostShare = 20;

class BackfillCounts {
 public:
  using Clock = std::chrono::steady_clock;
  using Send = std::function<StoreResult<void>()>;
  using Now = std::function<Clock::time_point()>;

  // Sends the context's counts, timed by the steady clock; the context outlives this.
  explicit BackfillCounts(const SyncContext& context);
  // Sends with `send` and reads the time from `now`.
  BackfillCounts(Send send, Now now);
  BackfillCounts(const BackfillCounts&) = delete;
  BackfillCounts& operator=(const BackfillCounts&) = delete;
  // Sends the counts still owed.
  ~BackfillCounts();

  // Before a batch: from its first stored chunk on, the counts are owed.
  void batch_started() { owed_ = true; }
  // After a batch whose thread events went out; the last batch always sends.
  [[nodiscard]] StoreResult<void> batch_done(bool last);

 private:
  Send send_;
  Now now_;
  Clock::time_point last_;
  Clock::duration gap_ = kBackfillCountsInterval;
  bool owed_ = false;
};

}  // namespace tevra
