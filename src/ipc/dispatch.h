#pragma once
// The command table's entry point: hosts (the desktop program's IPC bridge, tevra-ipc) hand it
// every request whose name does not begin "plugin:".
#include <functional>
#include <string>

#include "ipc/invocation.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra::ipc {

// Called exactly once, on any thread: the command's JSON answer or its error text.
using Responder = std::function<void(Result<Json>)>;

// Runs the named command. Synchronous commands answer before this returns; asynchronous ones are
// spawned on the application's task runtime and answer later. Returns false when the name is not
// one of the commands (the host then answers "Command <name> not found").
bool invoke_handler(AppHandle& app, const std::string& name, Json args, Caller caller, Responder respond,
                    bool bytes_payload = false);

// "Command <name> not found"; a name over 100 bytes is shown cut, with "…".
[[nodiscard]] std::string command_not_found(const std::string& name);

}  // namespace tevra::ipc
