/*
 * Describes the tray and routes its menu choices. Each chosen id arrives through the callback that
 * build_tray hands to the host, and it either shows the window or starts the quit flow, which the
 * application menu shares.
 */
#include "app/tray.h"

#include "app/quit.h"
#include "platform/app_handle.h"
#include "shared/app_state.h"
#include "util/log.h"

namespace tevra {

TrayLayout tevra_tray_layout() {
  return TrayLayout{std::string(kTrayId), std::string(kTrayTooltip),
                  {{std::string(kTrayOpenId), std::string(kTrayOpenLabel)},
                   {std::string(kTrayQuitId), std::string(kTrayQuitLabel)}}};
}

void build_tray(AppHandle& app, const std::shared_ptr<AppState>& state, TrayHost& host) {
  AppHandle* handle = &app;
  // The callback shares ownership of state but holds app only as a raw pointer, so app must
  // outlive it.
  auto built = host.build(tevra_tray_layout(), [handle, state](std::string_view id) {
    on_tray_menu_event(*handle, state, id);
  });
  if (!built) {
    log_line("tray", "not available: " + built.error());
    return;
  }
  state->tray_present.store(true);
}

void on_tray_menu_event(AppHandle& app, const std::shared_ptr<AppState>& state, std::string_view id) {
  if (id == kTrayOpenId) {
    show_main_window(app);
  } else if (id == kTrayQuitId) {
    quit_with_reminder(app, state);
  }
}

void on_app_menu_event(AppHandle& app, const std::shared_ptr<AppState>& state, std::string_view id) {
  if (id == kAppQuitMenuId) quit_with_reminder(app, state);
}

}  // namespace tevra
