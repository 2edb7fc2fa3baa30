#pragma once
// The page comes back when its web process dies under it.
#include <webkit2/webkit2.h>

namespace tevra::gui {

// When the view's web process crashes or is ended for its memory, the page is loaded again where it
// was; a window left blank would show nothing and answer nothing. Loads after a crash are at least
// kCrashReloadSpacing apart, so a page that crashes as it loads costs a load every few seconds, not
// a busy loop. The core, its stores and its tasks are in this process and go on meanwhile.
void reload_page_after_crashes(WebKitWebView* view);

inline constexpr unsigned kCrashReloadSpacingSeconds = 5;

}  // namespace tevra::gui
