// The mail operation commands: apply, undo, failed operations and search. Thin readers of arguments.
#include <algorithm>

#include "app/mail_wiring.h"
#include "ipc/invocation.h"
#include "mail/host/account_requests_host.h"
#include "mail/host/host_state.h"
#include "mail/ops/apply_op.h"
#include "mail/ops/failed_ops.h"
#include "mail/ops/search.h"
#include "mail/ops/undo.h"
#include "mail/sync/counts.h"
#include "util/json_read.h"
#include "util/ids.h"
#include "util/time.h"

namespace tevra::commands {
namespace {

// Inclusive limit for one request: 200000 ids pass and 200001 are refused by build_request.
constexpr std::size_t kMaxThreadIds = 200000;

// Both fields are optional because the need for them depends on the operation's kind, which this
// record does not know; build_request decides.
struct OpArgsIn {
  std::optional<std::string> mailbox_id;
  std::optional<std::int64_t> until_ms;
};

// The request as read, checked for shape only. Until build_request has passed it, the id list may
// be empty and the arguments may not suit the kind.
struct OpIn {
  ops::OpKind kind = ops::OpKind::Done;
  std::vector<std::string> thread_ids;
  OpArgsIn args;
};

Result<OpArgsIn> read_op_args(const Json& v) {
  auto f = TRY(FieldReader::open(v, "OpArgsIn", 4));
  OpArgsIn a;
  a.mailbox_id = TRY(f.opt_text("mailboxId"));
  a.until_ms = TRY(f.opt_i64("untilMs"));
  (void)TRY(f.opt_text("label"));        // read for its type, then dropped
  (void)TRY(f.opt_text("destination"));  // read for its type, then dropped
  return a;
}

Result<OpIn> read_op_in(const Json& v) {
  auto f = TRY(FieldReader::open(v, "OpIn", 3));
  OpIn in;
  const std::string kind = TRY(read_enum(*TRY(f.required("kind")), ops::op_kind_names()));
  // Dereferenced without a check because read_enum was given the names from op_kind_names. A name
  // added to that list must also be known to parse_op_kind, or this reads an empty optional.
  in.kind = *ops::parse_op_kind(kind);
  in.thread_ids = TRY(f.text_list("threadIds"));
  auto args = TRY(f.opt_record<OpArgsIn>("args", read_op_args));
  // Without args both optionals stay empty, which is fine for kinds that need neither.
  if (args) in.args = std::move(*args);
  return in;
}

// Checks the request against its kind and builds what submit_op takes. It touches no store, so
// mail_apply_op can refuse a bad request before asking whether mail is running.
Result<ops::OpRequest> build_request(const OpIn& in) {
  if (in.thread_ids.empty() || in.thread_ids.size() > kMaxThreadIds) return fail("invalid_thread_ids");
  // One bad id refuses the whole request, so nothing is applied to part of the list.
  for (const auto& id : in.thread_ids) TRY(check_id_len(id));
  ops::OpRequest req{std::nullopt, in.thread_ids, std::nullopt, false, in.kind};
  switch (in.kind) {
    case ops::OpKind::LabelAdd:
    case ops::OpKind::LabelRemove:
      if (!in.args.mailbox_id) return fail("label_requires_mailbox");
      break;
    case ops::OpKind::Move:
      if (!in.args.mailbox_id) return fail("move_requires_mailbox");
      break;
    case ops::OpKind::Snooze:
      if (!in.args.until_ms) return fail("snooze_requires_until");
      // The bound rules out zero and negative times but does not compare with the clock: 0 fails,
      // while 1 passes although it lies far in the past.
      if (*in.args.until_ms < 1) return fail("invalid_until");
      req.until_ms = in.args.until_ms;
      return req;  // a mailbox id is dropped unchecked
    // The remaining kinds need no mailbox, but one that is given still goes through the check
    // below and becomes the target. An untilMs sent with them is ignored.
    default: break;
  }
  if (in.args.mailbox_id) {
    TRY(check_id_len(*in.args.mailbox_id));
    req.target = in.args.mailbox_id;
  }
  return req;
}

// `threads_changed` with the given ids, then fresh counts; failures are dropped.
void announce_thread_change(MailHostState& host, const std::vector<std::string>& thread_ids) {
  // Sent before the store is looked up, so the page learns of the change even when the counts
  // cannot be computed.
  host.events->send(ThreadsChangedEvent{{}, thread_ids});
  auto store = running_mail_store(host);
  if (!store) return;
  auto counts = compute_counts(**store);
  if (!counts) return;
  host.events->send(CountsEvent{serialize_mail_counts(*counts)});
}

}  // namespace

Result<Json> mail_apply_op(ipc::Invocation& inv) {
  const OpIn in = TRY(inv.record<OpIn>("input", read_op_in));
  auto host = TRY(inv.state<MailHostState>("host"));
  const ops::OpRequest request = TRY(build_request(in));
  auto store = TRY(running_mail_store(*host));
  // The store's errors are a type of their own, so they are turned into text by hand here instead
  // of being passed up through TRY.
  auto applied = ops::submit_op(*store, request, now_ms(), snooze_reply_tracker());
  if (!applied) return fail(mail_error_text(std::move(applied.error())));
  announce_thread_change(*host, request.thread_ids);
  // The wake-up is set for the end of the undo window, not for now.
  wake_accounts_at(*host, applied->undo_until_ms);
  Json out = Json::object();
  // One action id stands for the whole request, so the list has a single entry even when many
  // threads were given.
  out["opIds"] = Json::array({applied->action_id});
  out["undoUntilMs"] = applied->undo_until_ms;
  return out;
}

}  // namespace tevra::commands

namespace tevra::commands {

Result<Json> mail_undo_op(ipc::Invocation& inv) {
  const std::string op_id = TRY(inv.text("opId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  TRY(check_id_len(op_id));
  auto store = TRY(running_mail_store(*host));
  auto undone = ops::undo_op(*store, op_id, now_ms(), snooze_reply_tracker(), retab_undo_hook());
  if (!undone) return fail(mail_error_text(std::move(undone.error())));
  // Finding nothing to undo still answers null as a success, but sends no events. Otherwise the id
  // list is empty, because the affected threads are not at hand here.
  if (undone->kind != ops::UndoOutcome::Kind::NothingFound) announce_thread_change(*host, {});
  return Json(nullptr);
}

}  // namespace tevra::commands

namespace tevra::commands {

Result<Json> mail_list_failed_ops(ipc::Invocation& inv) {
  auto host = TRY(inv.state<MailHostState>("host"));
  auto store = TRY(running_mail_store(*host));
  auto views = ops::list_failed_ops(*store);
  if (!views) return fail(mail_error_text(std::move(views.error())));
  Json out = Json::array();
  for (const auto& v : *views) out.push_back(ops::op_view_json(v));
  return out;
}

// Puts a failed operation back to work and wakes the accounts at once. No thread change is
// announced at this point.
Result<Json> mail_retry_op(ipc::Invocation& inv) {
  const std::string op_id = TRY(inv.text("opId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  TRY(check_id_len(op_id));
  auto store = TRY(running_mail_store(*host));
  auto done = ops::retry_failed_op(*store, op_id, now_ms());
  if (!done) return fail(mail_error_text(std::move(done.error())));
  wake_accounts_at(*host, now_ms());
  return Json(nullptr);
}

Result<Json> mail_discard_op(ipc::Invocation& inv) {
  const std::string op_id = TRY(inv.text("opId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  TRY(check_id_len(op_id));
  auto store = TRY(running_mail_store(*host));
  auto discarded = ops::discard_failed_op(*store, op_id);
  if (!discarded) return fail(mail_error_text(std::move(discarded.error())));
  // The result has two levels: an error was handled above, and a false value here means there is
  // no change to tell the page about.
  if (*discarded) announce_thread_change(*host, {});
  return Json(nullptr);
}

}  // namespace tevra::commands

namespace tevra::commands {
namespace {

// The limit and the account travel beside the query, not inside it; mail_search copies both into
// the query before searching.
struct SearchIn {
  SearchQuery query;
  std::uint32_t limit = 0;
  std::optional<std::string> account_id;
};

Result<SearchIn> read_search_in(const Json& v) {
  auto f = TRY(FieldReader::open(v, "SearchIn", 3));
  SearchIn in;
  const Json* query = TRY(f.required("query"));
  // The query reader works on plain JSON; the text form never fails.
  in.query = TRY(parse_search_query(nlohmann::json::parse(json_text(*query), nullptr, false)));
  in.limit = TRY(f.u32("limit"));
  in.account_id = TRY(f.opt_text("accountId"));
  return in;
}

}  // namespace

Result<Json> mail_search(ipc::Invocation& inv) {
  SearchIn in = TRY(inv.record<SearchIn>("input", read_search_in));
  // Replaces whatever account the query itself carried, so leaving out accountId clears it.
  in.query.account_id = in.account_id;
  // Out-of-range limits are adjusted instead of refused: 0 becomes 1, 50 stays 50 and 10000
  // becomes 500.
  in.query.limit = std::clamp<std::uint32_t>(in.limit, 1, 500);
  auto host = TRY(inv.state<MailHostState>("host"));
  // An absent account skips the check, as there is no id to measure.
  if (in.account_id) TRY(check_id_len(*in.account_id));
  auto store = TRY(running_mail_store(*host));
  auto rows = ops::search_threads(*store, in.query);
  if (!rows) return fail(mail_error_text(std::move(rows.error())));
  Json out = Json::array();
  for (const auto& r : *rows) out.push_back(thread_row_json(r));
  return out;
}

}  // namespace tevra::commands
