#pragma once
// How long a refused server copy waits before it is tried again: a Sent copy of a delivered
// message, or a draft's copy in Drafts. A server that refused (over quota, no such folder) mostly
// refuses again soon, so the wait grows with every refusal in a row.
#include <algorithm>
#include <cstdint>
#include <functional>

namespace tevra {

// The first wait after a refusal; each later refusal doubles it, up to kCopyRetryMaxMs.
inline constexpr std::int64_t kCopyRetryFirstMs = 15'000;
inline constexpr std::int64_t kCopyRetryMaxMs = 1'800'000;

struct CopyRetryDelays {
  std::int64_t first_ms = kCopyRetryFirstMs;
  std::int64_t max_ms = kCopyRetryMaxMs;
  // The moment a try ended, from which its wait is timed: a try the server answered late must not
  // come due again before its copy could have landed. Unset: the time the pass was given.
  std::function<std::int64_t()> clock;
  // The wait after the `refusals`-th refusal in a row (from 1).
  [[nodiscard]] std::int64_t after(std::int64_t refusals) const {
    std::int64_t wait = std::max<std::int64_t>(first_ms, 1);
    for (std::int64_t i = 1; i < refusals && wait < max_ms; ++i) wait *= 2;
    return std::min(wait, max_ms);
  }
  // The time now, for a pass that began at `pass_now`.
  [[nodiscard]] std::int64_t now(std::int64_t pass_now) const { return clock ? clock() : pass_now; }
  // When the next try is due after the `refusals`-th refusal in a row, met by a pass at `pass_now`.
  [[nodiscard]] std::int64_t due(std::int64_t refusals, std::int64_t pass_now) const {
    return now(pass_now) + after(refusals);
  }
};

}  // namespace tevra
