#pragma once
// What the window does when the page's web process dies: load the page again, a little later, or,
// after a few crashes in a row, a plain page that says so. Plain records and functions, so the
// counting is tested without a window; page_recovery.cpp applies the answers to the webview.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace tevra {

// Loads after a crash are at least this far apart, so a page that crashes as it loads costs a
// load every few seconds, not a busy loop.
inline constexpr std::int64_t kCrashReloadSpacingMs = 5'000;
// This many crashes within kCrashRunMs is a page that crashes at every load: loading it again
// would only go on crashing, so the window shows the crash page instead.
inline constexpr std::size_t kCrashesBeforeGivingUp = 3;
inline constexpr std::int64_t kCrashRunMs = 60'000;

struct PageCrashes {
  std::deque<std::int64_t> recent_ms;  // crash times within kCrashRunMs of the last one
  std::int64_t last_load_ms = -1;      // when a load after a crash last began; -1: none yet
};

enum class CrashLoad { app, crash_page };

struct CrashAnswer {
  CrashLoad load = CrashLoad::app;
  std::int64_t wait_ms = 0;  // 0: at once
};

// Records a crash at `now_ms` (a monotonic clock) and answers what to load, and when. The caller
// reports the load's start with note_crash_load.
[[nodiscard]] CrashAnswer on_page_crash(PageCrashes& crashes, std::int64_t now_ms);
void note_crash_load(PageCrashes& crashes, std::int64_t now_ms);

// The crash page: no script, the reason in words, and a link that loads `app_uri` again.
[[nodiscard]] std::string crash_page_html(std::string_view app_uri);

}  // namespace tevra
