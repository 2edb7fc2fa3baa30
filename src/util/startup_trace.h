#pragma once
// Start-up timing for the benchmark: with TEVRA_STARTUP_TRACE set, each mark writes
// "STARTUP <what> <seconds on the monotonic clock>" to standard output; otherwise nothing.
#include <string_view>

namespace tevra {

[[nodiscard]] bool startup_tracing();
void startup_mark(std::string_view what);

}  // namespace tevra
