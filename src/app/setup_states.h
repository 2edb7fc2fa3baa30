#pragma once
// Where the managed states of other subsystems join start-up. Each function is the one place
// its states get registered; the setup hook and the exit handling call them in order.
namespace tevra {

class AppHandle;

// Before the window exists: `MailtoInbox`, `BundleHost`, `DiRunnerState`, `DiTerminalState`,
// in this order.
void register_early_states(AppHandle& app);

// After `AppState`: `MailHostState` and the mail event bus sender.
void register_mail_states(AppHandle& app);

// When the event loop has ended: stop the mail host, end the agent runs.
void stop_states_at_exit(AppHandle& app);

}  // namespace tevra
