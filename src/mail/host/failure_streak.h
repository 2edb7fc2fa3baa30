#pragma once
// Runs that log in and then fail the same way each time (an endless line, an
// oversized literal, BYE in the middle of a fetch, an unreadable answer) never
// count as failed connects, so without this the account would reconnect every
// two seconds forever. Such a streak lengthens the pause like failed connects
// do, after a few quick retries.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tevra {

struct FailureStreak {
  std::string last;          // the failure text of the latest run
  std::uint32_t repeats = 0; // consecutive runs ending in `last` after a login
};

// Retries at the usual quick pace before a streak counts.
inline constexpr std::uint32_t kQuickRepeats = 3;
// A run that lasted this long was working; its failure starts a new streak.
inline constexpr std::chrono::minutes kSettledRun{5};

// Records the end of one run: `failure` is its error text (none when stopped),
// `logged_in` whether the run got past its connect (connect_failures is 0).
void note_run_end(FailureStreak& streak, const std::optional<std::string>& failure, bool logged_in,
                  std::chrono::steady_clock::duration run_length);

// Sessions that a folder's command ended one after another. Each is the folder's, not the
// account's: the next session follows at once, after a pause that grows only while such ends come
// quickly (a folder the gate failed to set aside must not make the account spin).
struct FolderEnds {
  std::uint32_t quick = 0;  // ends in a row of sessions shorter than kSettledFolderRun
};
inline constexpr std::chrono::seconds kSettledFolderRun{60};
inline constexpr std::chrono::milliseconds kFolderEndPause{500};
inline constexpr std::chrono::seconds kLongestFolderEndPause{30};

// Records one such end and answers the pause before the next session: 0.5 s, doubled with each quick
// end in a row after the fourth, never above 30 s.
[[nodiscard]] std::chrono::milliseconds note_folder_end(FolderEnds& ends, std::chrono::steady_clock::duration run_length);

// The failure count the backoff uses: failed connects, plus the repeats of the
// streak beyond the quick ones.
[[nodiscard]] std::uint32_t backoff_failures(std::uint32_t connect_failures, const FailureStreak& streak);

}  // namespace tevra
