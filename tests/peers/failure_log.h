#pragma once
// What a failed test shows of the processes it started: a peer or the program calls
// show_tail_on_failure() with its log as it stops, before the log's folder goes, and the log's
// last lines join the test's output when the test (or its suite's set-up) has failed.
//
//   peers::show_tail_on_failure("dovecot.log", dir / "dovecot.log");
#include <filesystem>
#include <string>

namespace tevra::peers {

inline constexpr int kFailureTailLines = 200;

// True while the running test, or the suite being set up or torn down, has failed.
bool test_failing();

// The last `lines` lines of `file`, or a note that it is missing or empty.
std::string file_tail(const std::filesystem::path& file, int lines = kFailureTailLines);

// Writes the tail of `file` to standard error under `label` when test_failing().
void show_tail_on_failure(const std::string& label, const std::filesystem::path& file);

}  // namespace tevra::peers
