#pragma once
// How far a folder's backfill has come, said as its chunks are stored: the page's figure follows
// the fetch instead of waiting for a whole batch of 500 (minutes on a slow server, while the list
// already shows what the batch stored). A report writes the account row and sends sync_status, so
// between the first and the last only a change of the whole percent the page shows is reported,
// and no sooner than an interval after the one before.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "mail/sync/sync_types.h"

namespace tevra {

// Between a folder's first and last report, reports go out at most this often.
inline constexpr std::chrono::milliseconds kBackfillProgressInterval{250};

class BackfillProgress {
 public:
  using Clock = std::chrono::steady_clock;
  using Report = std::function<void(double fraction)>;
  using Now = std::function<Clock::time_point()>;

  // Reports through the context's progress (account row and sync_status), timed by the steady clock.
  BackfillProgress(const SyncContext& context, std::size_t total);
  BackfillProgress(Report report, Now now, std::size_t total);

  // `held` of the window's `total` UIDs are stored. The first call always reports, and so does the
  // first that completes the window; the others as said above. A figure below the last one shown
  // is never reported.
  void held(std::size_t held);

 private:
  Report report_;
  Now now_;
  std::size_t total_;
  std::optional<double> reported_;  // the last fraction reported
  long shown_ = 0;                  // its whole percent
  Clock::time_point last_{};
};

}  // namespace tevra
