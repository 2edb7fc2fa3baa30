#include "mail/host/failure_streak.h"

#include <algorithm>

namespace tevra {

void note_run_end(FailureStreak& streak, const std::optional<std::string>& failure, bool logged_in,
                  std::chrono::steady_clock::duration run_length) {
  // Failed connects have their own count; a stop or a long working run ends the streak.
  if (!failure || !logged_in || run_length >= kSettledRun) {
    streak = {};
    return;
  }
  if (streak.repeats > 0 && streak.last == *failure) {
    ++streak.repeats;
    return;
  }
  streak.last = *failure;
  streak.repeats = 1;
}

std::uint32_t backoff_failures(std::uint32_t connect_failures, const FailureStreak& streak) {
  const std::uint32_t extra = streak.repeats > kQuickRepeats ? streak.repeats - kQuickRepeats : 0;
  return connect_failures + extra;
}

std::chrono::milliseconds note_folder_end(FolderEnds& ends, std::chrono::steady_clock::duration run_length) {
  if (run_length >= kSettledFolderRun) ends.quick = 0;
  ++ends.quick;
  // Two folders, each ending two sessions before its gate sets it aside, cost nothing extra.
  if (ends.quick <= 4) return kFolderEndPause;
  const std::uint32_t doublings = std::min<std::uint32_t>(ends.quick - 4, 8);
  const auto pause = kFolderEndPause * (1u << doublings);
  return std::min<std::chrono::milliseconds>(pause, kLongestFolderEndPause);
}

}  // namespace tevra
