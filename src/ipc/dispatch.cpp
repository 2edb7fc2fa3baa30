#include "ipc/dispatch.h"

namespace tevra::ipc {

// Placeholder until the command table lands: no command is known yet.
bool invoke_handler(AppHandle&, const std::string&, Json, Caller, Responder, bool) { return false; }

std::string command_not_found(const std::string& name) { return "Command " + name + " not found"; }

}  // namespace tevra::ipc
