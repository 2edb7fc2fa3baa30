/*
 * Chooses between hiding, asking and exiting when the user closes the window or quits. Quitting
 * tries the one-time reminder first, then the confirmation, then exits at once. The atomic
 * `quit_dialog_open` is shared by both dialogs: whoever sets it shows a dialog, and a declined
 * answer clears it.
 */
#include "app/quit.h"

#include <system_error>

#include "platform/app_handle.h"
#include "shared/app_state.h"
#include "shared/fs_util.h"
#include "util/time.h"

namespace tevra {

void show_main_window(AppHandle& app) {
  auto window = app.window("main");
  if (!window) return;
  (void)window->show();
}

bool confirm_before_quit_enabled(AppState& state) {
  // The value is copied while the temporary guard still holds the lock, which is released at the
  // end of this statement.
  return *state.confirm_before_quit.lock_ignoring_poison();
}

namespace {

void show_quit_dialog(AppHandle& app, const std::shared_ptr<AppState>& state, std::string_view message) {
  MessageDialog dialog;
  dialog.title = std::string(kQuitDialogTitle);
  dialog.message = std::string(message);
  dialog.buttons = DialogButtons::OkCancel;
  dialog.ok_label = std::string(kQuitOkLabel);
  dialog.cancel_label = std::string(kQuitCancelLabel);
  // The callback keeps `state` alive through its shared pointer but holds `app` as a plain
  // pointer, so the handle must outlive the dialog.
  AppHandle* handle = &app;
  app.message_dialog(std::move(dialog), [handle, state](bool confirmed) {
    on_quit_dialog_answer(*handle, *state, confirmed);
  });
}

}  // namespace

void confirm_quit(AppHandle& app, const std::shared_ptr<AppState>& state) {
  // exchange tests and sets in one step, so of two requests at the same moment only one opens a
  // dialog.
  if (state->quit_dialog_open.exchange(true)) return;
  show_quit_dialog(app, state, kQuitConfirmText);
}

void quit_with_reminder(AppHandle& app, const std::shared_ptr<AppState>& state) {
  std::error_code ec;
  const bool in_tray = state->keep_in_menu_bar.load() && state->tray_present.load();
  // The reminder applies only while closing the window would keep the program in the tray. If the
  // marker can't be checked, exists() answers false and the reminder is shown.
  if (in_tray && !std::filesystem::exists(state->quit_reminder_marker, ec)) {
    // The flag is taken before the marker is written, so a request that meets an open dialog does
    // not use up the reminder.
    if (state->quit_dialog_open.exchange(true)) return;
    // Failures are ignored: the reminder then shows again at the next attempt.
    if (state->quit_reminder_marker.has_parent_path()) {
      (void)create_private_dirs(state->quit_reminder_marker.parent_path());
    }
    (void)write_private_file(state->quit_reminder_marker, rfc3339_now());
    show_quit_dialog(app, state, kQuitReminderText);
    return;
  }
  if (confirm_before_quit_enabled(*state)) {
    confirm_quit(app, state);
    return;
  }
  app.exit(0);
}

void on_quit_dialog_answer(AppHandle& app, AppState& state, bool confirmed) {
  // The flag stays set on this path, so no second dialog opens while the program is exiting.
  if (confirmed) {
    app.exit(0);
    return;
  }
  state.quit_dialog_open.store(false);
}

CloseDecision on_main_window_close(AppHandle& app, const std::shared_ptr<AppState>& state) {
  if (state->keep_in_menu_bar.load() && state->tray_present.load()) {
    if (auto window = app.window("main")) (void)window->hide();
    return CloseDecision::Hide;
  }
  if (confirm_before_quit_enabled(*state)) {
    // If a dialog is already open this shows nothing new, and the close is still held back.
    confirm_quit(app, state);
    return CloseDecision::Confirm;
  }
  return CloseDecision::Proceed;
}

}  // namespace tevra
