#pragma once
// How far a folder's backfill has come, said as its chunks are stored: the page's figure follows
// the fetch instead of waiting for a whole batch of 500 (minutes on a slow server, while the list
// already shows what the batch stored). A report writes the account row and sends sync_status, so
// between the first and the last only a change of the whole percent the page shows is reported,
// and no sooner than an interval after the one before. The end of each batch is reported whatever
// the interval: the batch's floor is saved then, and the figure the page shows matches what is kept.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "mail/sync/sync_types.h"
#include "util/guarded.h"

namespace tevra {

struct BackfillPlan;

// The part of the account's figure one folder's backfill fills: a run over several folders gives
// each an equal part in turn, so the figure the page shows is one for the account and only grows.
struct BackfillShare {
  std::size_t index = 0;  // the run's folders with history to fetch before this one
  std::size_t count = 1;  // the run's folders with history to fetch
  bool counted = true;    // false: a folder thought done, which moves the figure no further
};

// Between a folder's first and last report, reports go out at most this often.
inline constexpr std::chrono::milliseconds kBackfillProgressInterval{250};

class BackfillProgress {
 public:
  using Clock = std::chrono::steady_clock;
  using Report = std::function<void(double fraction)>;
  using Now = std::function<Clock::time_point()>;

  // The figures reported are kept at or above the highest the account's backfill told, which the
  // plan keeps across folders, runs and tasks; none: this folder's own only.
  using Plan = std::shared_ptr<Guarded<BackfillPlan>>;
  // Called with the plan, under its lock, when the highest figure told rose, before it is reported:
  // what the page is told is never above what is kept.
  using Keep = std::function<void(const BackfillPlan&)>;

  // Reports through the context's progress (account row and sync_status), timed by the steady clock.
  BackfillProgress(const SyncContext& context, std::size_t total, BackfillShare share = {}, Plan plan = nullptr,
                   Keep keep = nullptr);
  BackfillProgress(Report report, Now now, std::size_t total, BackfillShare share = {}, Plan plan = nullptr,
                   Keep keep = nullptr);

  // `held` of the window's `total` UIDs are stored; the figure reported is the folder's share of that.
  // The first call always reports, and so does the
  // first that completes the window; the others as said above. A figure below the last one shown
  // is never reported.
  void held(std::size_t held);
  // A batch ended with `held` of the window stored: reported unless the figure is not above the last.
  void batch_end(std::size_t held);

 private:
  Report report_;
  Now now_;
  std::size_t total_;
  BackfillShare share_;
  Plan plan_;
  Keep keep_;
  std::optional<double> reported_;  // the folder's last fraction reported
  long shown_ = 0;                  // the whole percent of the figure reported for it
  Clock::time_point last_{};

  void report(double fraction);
  [[nodiscard]] double figure(double fraction) const;
};

}  // namespace tevra
