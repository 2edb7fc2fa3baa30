#pragma once
// The tray icon and its two-item menu. The icon itself is drawn by the platform (a
// StatusNotifier item on Linux) behind `TrayHost`, so this logic stays free of GTK.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tevra {

class AppHandle;
struct AppState;

inline constexpr std::string_view kTrayId = "tevra-tray";
inline constexpr std::string_view kTrayTooltip = "Tevra";
inline constexpr std::string_view kTrayOpenId = "tevra-tray-open";
inline constexpr std::string_view kTrayOpenLabel = "Open Tevra";
inline constexpr std::string_view kTrayQuitId = "tevra-tray-quit";
inline constexpr std::string_view kTrayQuitLabel = "Quit Tevra";
// A menu event of this id, from any menu, runs the quit flow.
inline constexpr std::string_view kAppQuitMenuId = "tevra-quit";

struct TrayItem {
  std::string id;
  std::string label;
};

struct TrayLayout {
  std::string id;
  std::string tooltip;
  std::vector<TrayItem> items;  // in menu order
};

// The tray of this program: "Open Tevra" then "Quit Tevra".
[[nodiscard]] TrayLayout tevra_tray_layout();

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Builds the icon and its menu; `on_menu` gets the id of each chosen item (on the main thread).
  // An error text when no tray can be shown (no StatusNotifier host, …).
  virtual Status build(const TrayLayout& layout, std::function<void(std::string_view)> on_menu) = 0;
};

// Builds the tray; a failure writes "[tray] not available: <why>" and leaves `tray_present` false.
void build_tray(AppHandle& app, const std::shared_ptr<AppState>& state, TrayHost& host);

// "tevra-tray-open" shows the main window, "tevra-tray-quit" runs the quit flow; others are ignored.
void on_tray_menu_event(AppHandle& app, const std::shared_ptr<AppState>& state, std::string_view id);

// The application-wide menu handler: only "tevra-quit" acts.
void on_app_menu_event(AppHandle& app, const std::shared_ptr<AppState>& state, std::string_view id);

}  // namespace tevra
