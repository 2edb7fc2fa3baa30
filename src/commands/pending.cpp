// Bodies of commands whose subsystems are not built yet. Each reads its page arguments (so argument
// errors already carry their final texts) and answers "not_implemented". One function per command,
// grouped by family: a family's lines go when its own file lands.
#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "ipc/invocation.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra::commands {

namespace {
constexpr const char* kNotImplemented = "not_implemented";
[[maybe_unused]] constexpr std::string_view kRsvpAnswers[] = {"accept", "maybe", "decline"};
}  // namespace

// ---- mail engine, operations and rules
Result<Json> mail_search(ipc::Invocation& inv) {
  (void)TRY(inv.any("input"));
  return fail(kNotImplemented);
}
Result<Json> mail_apply_op(ipc::Invocation& inv) {
  (void)TRY(inv.any("input"));
  return fail(kNotImplemented);
}
Result<Json> mail_undo_op(ipc::Invocation& inv) {
  (void)TRY(inv.text("opId"));
  return fail(kNotImplemented);
}
Result<Json> mail_list_failed_ops(ipc::Invocation& inv) {
  (void)inv;
  return fail(kNotImplemented);
}
Result<Json> mail_retry_op(ipc::Invocation& inv) {
  (void)TRY(inv.text("opId"));
  return fail(kNotImplemented);
}
Result<Json> mail_discard_op(ipc::Invocation& inv) {
  (void)TRY(inv.text("opId"));
  return fail(kNotImplemented);
}

// ---- mail reading

// ---- composition, drafts and outbox

// ---- mail accounts and storage

// ---- time tracking

// ---- notes

// ---- local store

// ---- legacy import

// ---- cloud session

// ---- system

// ---- window

}  // namespace tevra::commands
