#pragma once
// The command table: each of the page's command names with its kind and body.
#include <span>
#include <string_view>

#include "ipc/command.h"

namespace tevra::ipc {

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  SyncBody sync;    // set for synchronous commands
  AsyncBody async;  // set for asynchronous commands
};

// Every command, grouped by family.
[[nodiscard]] std::span<const CommandEntry> all_commands();

// The command of exactly that name (byte for byte, case-sensitive), or nullptr.
[[nodiscard]] const CommandEntry* find_command(std::string_view name);

}  // namespace tevra::ipc
