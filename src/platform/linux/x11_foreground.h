#pragma once
// The foreground window under X11: the window the window manager names in _NET_ACTIVE_WINDOW,
// its title (_NET_WM_NAME, else WM_NAME), its process (_NET_WM_PID and /proc/PID/exe) and the
// application name (the WM_CLASS class, else the executable's stem). Without an X display
// (Wayland, no DISPLAY) every sample fails.
#include <memory>
#include <optional>
#include <string>

#include "timetracking/window_source.h"

namespace tevra {

// One sample from the display named `display` (empty: $DISPLAY, and nothing in a Wayland session).
[[nodiscard]] std::optional<ForegroundSample> x11_foreground_sample(const std::string& display = {});

[[nodiscard]] std::shared_ptr<ForegroundWindowSource> make_x11_foreground_source(std::string display = {});

// Cuts a UTF-8 title to 254 UTF-16 code units, a split surrogate pair becoming U+FFFD.
[[nodiscard]] std::string limit_title_utf16(const std::string& title);

}  // namespace tevra
