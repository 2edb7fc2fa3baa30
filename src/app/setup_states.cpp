#include "app/setup_states.h"

#include "platform/app_handle.h"

namespace tevra {

// TODO: register MailtoInbox, BundleHost, DiRunnerState and DiTerminalState once their types land.
void register_early_states(AppHandle&) {}

// TODO: build MailHostState from a sender of the mail event bus (capacity 1024) and register it,
// then the sender itself, once the mail host lands.
void register_mail_states(AppHandle&) {}

// TODO: stop the mail host and kill, wait for and clean up every running agent run.
void stop_states_at_exit(AppHandle&) {}

}  // namespace tevra
