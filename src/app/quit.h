#pragma once
// Closing the main window and quitting: the one-time reminder, the confirmation, and at most
// one quit dialog on screen. Everything goes through `AppHandle`, so the flow runs without GTK.
#include <memory>
#include <string_view>

namespace tevra {

class AppHandle;
struct AppState;

inline constexpr std::string_view kQuitDialogTitle = "Quit Tevra";
inline constexpr std::string_view kQuitReminderText =
    "Reminders won't arrive while Tevra is quit. Closing the window instead keeps it running in the menu bar.";
inline constexpr std::string_view kQuitConfirmText = "Are you sure you want to quit Tevra?";
inline constexpr std::string_view kQuitOkLabel = "Quit";
inline constexpr std::string_view kQuitCancelLabel = "Cancel";
inline constexpr std::string_view kQuitReminderMarkerName = "quit-reminder-notice.shown";

// Shows (and focuses) the window "main" when there is one; failures are ignored.
void show_main_window(AppHandle& app);

[[nodiscard]] bool confirm_before_quit_enabled(AppState& state);

// The tray's "Quit Tevra" and the "tevra-quit" menu id.
void quit_with_reminder(AppHandle& app, const std::shared_ptr<AppState>& state);

// Asks "Are you sure you want to quit Tevra?" unless a quit dialog is already on screen.
void confirm_quit(AppHandle& app, const std::shared_ptr<AppState>& state);

// The answer of either quit dialog: confirmed exits with code 0, anything else closes the dialog.
void on_quit_dialog_answer(AppHandle& app, AppState& state, bool confirmed);

enum class CloseDecision {
  Hide,     // keep running in the tray: the window was hidden
  Confirm,  // the close is held back while the confirmation is asked (or already on screen)
  Proceed,  // let the window close
};

// What happens when the window "main" is asked to close; hides it or asks, as decided.
[[nodiscard]] CloseDecision on_main_window_close(AppHandle& app, const std::shared_ptr<AppState>& state);

}  // namespace tevra
