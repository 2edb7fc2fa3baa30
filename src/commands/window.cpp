// Window commands: full screen, printing, and the close and quit switches of the page.
#include <boost/asio/awaitable.hpp>

#include "ipc/invocation.h"
#include "platform/app_handle.h"
#include "shared/app_state.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra::commands {

// Works on the window that sent the command, found by the caller's label. The current state must
// be read first, since the new one is its opposite; if that read fails, nothing is changed.
boost::asio::awaitable<Result<Json>> window_toggle_fullscreen(ipc::Invocation inv) {
  auto window = inv.app().window(inv.caller().window_label);
  if (!window) co_return fail("window_is_fullscreen_failed: no window for the calling webview");
  auto now = window->is_fullscreen();
  if (!now) co_return fail("window_is_fullscreen_failed: " + now.error());
  const bool wanted = !*now;
  if (auto set = window->set_fullscreen(wanted); !set) co_return fail("window_set_fullscreen_failed: " + set.error());
  // Answers the state that was asked for, without reading it back: a window in full screen gives
  // wanted = false, and false is returned.
  co_return Json(wanted);
}

// Prints the calling window's page, not that of some main window; null tells only that print
// reported no error.
Result<Json> print_page(ipc::Invocation& inv) {
  auto window = inv.app().window(inv.caller().window_label);
  if (!window) return fail("current webview is not a WebviewWindow");
  if (auto printed = window->print(); !printed) return fail("print_failed: " + printed.error());
  return Json(nullptr);
}

Result<Json> set_confirm_before_quit(ipc::Invocation& inv) {
  const bool value = TRY(inv.boolean("value"));
  auto state = TRY(inv.state<AppState>("state"));
  auto lock = state->confirm_before_quit.lock();
  // Taking the lock can fail, so it is tested before the value behind it is written. The lock is
  // then held until the function returns.
  if (!lock) return fail("confirm_before_quit_lock_poisoned");
  **lock = value;
  return Json(nullptr);
}

Result<Json> set_keep_in_menu_bar(ipc::Invocation& inv) {
  const bool value = TRY(inv.boolean("value"));
  auto state = TRY(inv.state<AppState>("state"));
  // This switch is set by a single store with no lock, so unlike set_confirm_before_quit it has no
  // lock error to report.
  state->keep_in_menu_bar.store(value);
  return Json(nullptr);
}

}  // namespace tevra::commands
