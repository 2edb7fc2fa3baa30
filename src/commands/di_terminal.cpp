// Terminal take-over: refused on this platform; the arguments are still read and checked.
#include "di_runner/state.h"
#include "ipc/invocation.h"

namespace tevra::commands {

namespace {
constexpr const char* kTakeOverRefused = "Take over needs macOS or Linux.";
}  // namespace

Result<Json> di_terminal_open(ipc::Invocation& inv) {
  (void)TRY(inv.state<DiTerminalState>("state"));
  (void)TRY(inv.any("req"));
  return fail(kTakeOverRefused);
}

Result<Json> di_terminal_write(ipc::Invocation& inv) {
  (void)TRY(inv.state<DiTerminalState>("state"));
  (void)TRY(inv.text("runId"));
  (void)TRY(inv.text("data"));
  return fail(kTakeOverRefused);
}

Result<Json> di_terminal_resize(ipc::Invocation& inv) {
  (void)TRY(inv.state<DiTerminalState>("state"));
  (void)TRY(inv.text("runId"));
  (void)TRY(inv.small_count("cols"));
  (void)TRY(inv.small_count("rows"));
  return fail(kTakeOverRefused);
}

Result<Json> di_terminal_close(ipc::Invocation& inv) {
  (void)TRY(inv.state<DiTerminalState>("state"));
  (void)TRY(inv.text("runId"));
  return fail(kTakeOverRefused);
}

// Nothing is ever open here, so closing everything succeeds.
Result<Json> di_terminal_close_all(ipc::Invocation& inv) {
  (void)TRY(inv.state<DiTerminalState>("state"));
  return Json(nullptr);
}

}  // namespace tevra::commands
