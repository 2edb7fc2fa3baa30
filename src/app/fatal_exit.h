#pragma once
// The program's fatal paths: the compiled-in context is built on a thread of its own with an
// 8 MiB stack, and a fatal error ends the process with exit code 101 after one line on stderr.
#include <functional>
#include <optional>

namespace tevra {

inline constexpr int kFatalExitCode = 101;

// Runs `job` on a thread of its own with an 8 MiB stack and waits for it. Nothing when it ran to
// its end; when the thread can't be made or the job throws, one line on standard error and
// kFatalExitCode.
[[nodiscard]] std::optional<int> run_context_job(const std::function<void()>& job);

// Runs the program's body and answers its exit code; a fatal error that escapes it is written on
// standard error and answered as kFatalExitCode.
[[nodiscard]] int run_guarded(const std::function<int()>& body);

}  // namespace tevra
