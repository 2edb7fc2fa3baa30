#pragma once
// The start-up work every host shares: the data root, the configuration, the key-value store and
// the managed states the commands look up.
#include <filesystem>
#include <memory>

#include "util/result.h"

namespace tevra {

struct AppState;
namespace ipc {
class StateRegistry;
}

// $XDG_DATA_HOME (else ~/.local/share) / "com.tevra.desktop" / "tevra", created with folders 0700.
[[nodiscard]] Result<std::filesystem::path> resolve_data_root();

// Reads the configuration, opens "tevra_desktop.sqlite" in the data root and registers AppState,
// MailtoInbox, DiRunnerState, DiTerminalState and the mail event bus. Answers the AppState.
[[nodiscard]] Result<std::shared_ptr<AppState>> setup_core_states(ipc::StateRegistry& states,
                                                                  const std::filesystem::path& data_root);

// Exit clean-up of what setup registered: ends every running agent and deletes its connector file.
void shutdown_core_states(ipc::StateRegistry& states);

}  // namespace tevra
