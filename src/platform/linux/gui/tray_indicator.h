#pragma once
// The tray on Linux: a StatusNotifier item (libayatana-appindicator3).
#include <memory>

#include "app/tray.h"

namespace tevra::gui {

std::unique_ptr<TrayHost> make_indicator_tray();

}  // namespace tevra::gui
