// Terminal take-over: refused on this platform; the arguments are still read and checked.
#include <cstdint>
#include <optional>
#include <string>

#include "di_runner/state.h"
#include "ipc/invocation.h"
#include "util/json_read.h"

namespace tevra::commands {

namespace {

constexpr const char* kTakeOverRefused = "Take over needs macOS or Linux.";

// The page's take-over request; read in full so a malformed one is answered as such.
struct TerminalRequest {
  std::string run_id;
  std::string di_id;
  std::string wake_id;
  std::string session_id;
  bool use_project_folder = false;
  std::optional<std::string> claude_path;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
};

Result<TerminalRequest> read_terminal_request(const Json& value) {
  auto r = TRY(FieldReader::open(value, "TerminalRequest", 8));
  TerminalRequest req;
  req.run_id = TRY(r.text("runId"));
  req.di_id = TRY(r.text("diId"));
  req.wake_id = TRY(r.text("wakeId"));
  req.session_id = TRY(r.text("sessionId"));
  req.use_project_folder = TRY(r.boolean("useProjectFolder"));
  req.claude_path = TRY(r.opt_text("claudePath"));
  req.cols = TRY(r.u16("cols"));
  req.rows = TRY(r.u16("rows"));
  return req;
}

}  // namespace

Result<Json> di_terminal_open(ipc::Invocation& inv) {
  (void)TRY(inv.state<DiTerminalState>("state"));
  (void)TRY(inv.record<TerminalRequest>("req", read_terminal_request));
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

// Nothing is ever open here, so there is nothing to close.
Result<Json> di_terminal_close(ipc::Invocation& inv) {
  (void)TRY(inv.state<DiTerminalState>("state"));
  (void)TRY(inv.text("runId"));
  return Json(false);
}

// Nothing is ever open here, so closing everything succeeds.
Result<Json> di_terminal_close_all(ipc::Invocation& inv) {
  (void)TRY(inv.state<DiTerminalState>("state"));
  return Json(nullptr);
}

}  // namespace tevra::commands
