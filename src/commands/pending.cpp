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
// One shared constant, so the page can compare against a single text whichever command answered.
constexpr const char* kNotImplemented = "not_implemented";
// Only mail_rsvp uses this table; maybe_unused keeps the build quiet if that command goes before
// the table does. The unnamed namespace keeps it apart from the table of the same name in
// mail_reader_state.cpp.
[[maybe_unused]] constexpr std::string_view kRsvpAnswers[] = {"accept", "maybe", "decline"};
}  // namespace

// ---- mail engine, operations and rules
Result<Json> mail_list_threads(ipc::Invocation& inv) {
  (void)TRY(inv.any("input"));
  return fail(kNotImplemented);
}
Result<Json> mail_get_thread(ipc::Invocation& inv) {
  (void)TRY(inv.text("threadId"));
  // Reached only when threadId was read; the TRY above has already returned any error, and the
  // cast to void drops the value.
  return fail(kNotImplemented);
}
Result<Json> mail_explain(ipc::Invocation& inv) {
  (void)TRY(inv.text("threadId"));
  return fail(kNotImplemented);
}
// A coroutine may not use a plain return, so the checks here are written out with co_return. Each
// r lives only within its own if, which lets the next check use the name again. With both
// arguments bad, only the ruleId error is answered.
boost::asio::awaitable<Result<Json>> mail_apply_rule_existing(ipc::Invocation inv) {
  if (auto r = inv.text("ruleId"); !r) co_return fail(r.error());
  if (auto r = inv.boolean("dryRun"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
Result<Json> mail_set_foreground(ipc::Invocation& inv) {
  (void)TRY(inv.boolean("foreground"));
  return fail(kNotImplemented);
}
// The address is read before the switch, so its error wins when both are bad.
Result<Json> mail_set_image_allow(ipc::Invocation& inv) {
  (void)TRY(inv.text("address"));
  (void)TRY(inv.boolean("allow"));
  return fail(kNotImplemented);
}

// ---- mail reading
Result<Json> mail_set_visible(ipc::Invocation& inv) {
  (void)TRY(inv.text_list("threadIds"));
  return fail(kNotImplemented);
}
Result<Json> mail_open_folder(ipc::Invocation& inv) {
  (void)TRY(inv.text("mailboxId"));
  return fail(kNotImplemented);
}
Result<Json> mail_backfill(ipc::Invocation& inv) {
  (void)TRY(inv.text("accountId"));
  return fail(kNotImplemented);
}
Result<Json> mail_cancel_backfill(ipc::Invocation& inv) {
  (void)TRY(inv.text("accountId"));
  return fail(kNotImplemented);
}
// The preferences are taken as a raw value with no record reader, so nothing here looks at the
// fields inside.
Result<Json> mail_set_reader_prefs(ipc::Invocation& inv) {
  (void)TRY(inv.any("prefs"));
  return fail(kNotImplemented);
}
Result<Json> mail_set_follow_up(ipc::Invocation& inv) {
  (void)TRY(inv.any("input"));
  return fail(kNotImplemented);
}
Result<Json> mail_release_new_senders(ipc::Invocation& inv) {
  (void)TRY(inv.text_list("threadIds"));
  return fail(kNotImplemented);
}
// Two ids are needed, as a message is named together with its thread; threadId is checked first.
Result<Json> mail_unsubscribe_plan(ipc::Invocation& inv) {
  (void)TRY(inv.text("threadId"));
  (void)TRY(inv.text("messageId"));
  return fail(kNotImplemented);
}
// The order of the checks, thread, message, then allowMailto, decides which error the page sees
// when several arguments are bad.
boost::asio::awaitable<Result<Json>> mail_unsubscribe(ipc::Invocation inv) {
  if (auto r = inv.text("threadId"); !r) co_return fail(r.error());
  if (auto r = inv.text("messageId"); !r) co_return fail(r.error());
  if (auto r = inv.boolean("allowMailto"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> mail_get_invite(ipc::Invocation inv) {
  if (auto r = inv.text("threadId"); !r) co_return fail(r.error());
  if (auto r = inv.text("messageId"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> mail_rsvp(ipc::Invocation inv) {
  if (auto r = inv.text("threadId"); !r) co_return fail(r.error());
  if (auto r = inv.text("messageId"); !r) co_return fail(r.error());
  // A word outside the table, such as "yes", gets the enumeration's own error and never reaches
  // the answer below.
  if (auto r = inv.enumeration("answer", kRsvpAnswers); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
// Only the email is required; name and contactPhoto are read as optional, so they can fail only by
// being present in a form that opt_text refuses.
boost::asio::awaitable<Result<Json>> mail_avatar(ipc::Invocation inv) {
  if (auto r = inv.text("email"); !r) co_return fail(r.error());
  if (auto r = inv.opt_text("name"); !r) co_return fail(r.error());
  if (auto r = inv.opt_text("contactPhoto"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
// The attachment id is read as plain text only, so one that is not a well-formed id still gets
// past these checks.
boost::asio::awaitable<Result<Json>> mail_attachment_file(ipc::Invocation inv) {
  if (auto r = inv.text("threadId"); !r) co_return fail(r.error());
  if (auto r = inv.text("attachmentId"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}
boost::asio::awaitable<Result<Json>> mail_get_raw_message(ipc::Invocation inv) {
  if (auto r = inv.text("threadId"); !r) co_return fail(r.error());
  if (auto r = inv.text("messageId"); !r) co_return fail(r.error());
  co_return fail(kNotImplemented);
}

// ---- composition, drafts and outbox
Result<Json> mail_queue_send(ipc::Invocation& inv) {
  (void)TRY(inv.any("input"));
  return fail(kNotImplemented);
}
Result<Json> mail_undo_send(ipc::Invocation& inv) {
  (void)TRY(inv.text("outboxId"));
  return fail(kNotImplemented);
}
// The account is optional here, unlike in mail_size_limit, which insists on one.
Result<Json> mail_list_outbox(ipc::Invocation& inv) {
  (void)TRY(inv.opt_text("accountId"));
  return fail(kNotImplemented);
}
Result<Json> mail_resend_unconfirmed(ipc::Invocation& inv) {
  (void)TRY(inv.text("outboxId"));
  return fail(kNotImplemented);
}
Result<Json> mail_discard_unconfirmed(ipc::Invocation& inv) {
  (void)TRY(inv.text("outboxId"));
  return fail(kNotImplemented);
}
Result<Json> mail_size_limit(ipc::Invocation& inv) {
  (void)TRY(inv.text("accountId"));
  return fail(kNotImplemented);
}
// Like the other commands that take "input", this reads it raw and leaves its fields unchecked.
Result<Json> mail_correspondents(ipc::Invocation& inv) {
  (void)TRY(inv.any("input"));
  return fail(kNotImplemented);
}

// ---- mail accounts and storage

// ---- time tracking

// ---- notes

// ---- local store

// ---- legacy import

// ---- cloud session

// ---- system

// ---- window

}  // namespace tevra::commands
