/*
 * Writes one flushed line per mark, stamped with monotonic seconds and microseconds, or returns at
 * once when tracing is off.
 */
#include "util/startup_trace.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace tevra {

bool startup_tracing() {
  // Read once, on the first call; a later change to the environment has no effect.
  static const bool on = std::getenv("TEVRA_STARTUP_TRACE") != nullptr;
  return on;
}

void startup_mark(std::string_view what) {
  if (!startup_tracing()) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, " %lld.%06ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec / 1000);
  const std::string line = "STARTUP " + std::string(what) + stamp;
  static std::mutex mutex;
  // Keeps marks from several threads in whole lines.
  std::lock_guard lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tevra
