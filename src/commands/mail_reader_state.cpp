// Reader commands: visible threads, folders, backfill, follow-ups, released
// senders, list unsubscription plans and calendar invitations. Thin readers
// of arguments over src/mail/reader, src/mail/unsubscribe and src/mail/invite.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include <string_view>

#include "ipc/invocation.h"
#include "mail/accounts/account_store.h"
#include "mail/host/host_state.h"
#include "mail/invite/find_invite.h"
#include "mail/reader/reader_seams.h"
#include "mail/reader/reader_state.h"
#include "mail/unsubscribe/message_lookup.h"
#include "mail/unsubscribe/unsubscribe_plan.h"
#include "mail/unsubscribe/unsubscribe_run.h"
#include "platform/app_handle.h"
#include "shared/runtime.h"
#include "util/json.h"
#include "util/json_read.h"
#include "util/result.h"
#include "util/time.h"

namespace tevra::commands {

namespace {

// Each word here must also be one that parse_rsvp_answer knows: mail_rsvp checks the argument
// against this list and then dereferences the parsed value without a further test.
constexpr std::string_view kRsvpAnswers[] = {"accept", "maybe", "decline"};

// Record reader handed to inv.record by mail_set_follow_up. threadId is required, while dueMs is
// read as optional; the first field that fails ends the read with its own error.
Result<FollowUpIn> parse_follow_up_in(const Json& value) {
  auto f = TRY(FieldReader::open(value, "FollowUpIn", 2));
  FollowUpIn in;
  in.thread_id = TRY(f.text("threadId"));
  in.due_ms = TRY(f.opt_i64("dueMs"));
  return in;
}

// Runs inside the job that mail_get_invite sends to the blocking pool. The stored message is
// looked up by thread and message id, and find_invite then searches it, with the fetcher at hand
// for attachments.
Result<Json> get_invite(MailHostState& host, const std::string& thread_id, const std::string& message_id) {
  auto store = TRY(running_mail_store(host));
  const auto message = TRY(load_unsubscribe_headers(*store, thread_id, message_id));
  const auto invite = TRY(find_invite(*store, attachment_file_fetcher(), message));
  // A message without an invitation is an ordinary answer here, so the page gets null and not an
  // error.
  if (!invite) return Json(nullptr);
  std::vector<std::string> addresses;
  // A failed account listing is not passed on: the address list just stays empty and the
  // invitation is still answered.
  if (auto accounts = list_mail_accounts(*store)) {
    for (const auto& a : *accounts) addresses.push_back(a.address);
  }
  return invite_view_json(*invite, addresses);
}

// Loads the message and its invitation again from the store, so the page sends only ids and the
// choice, never the invitation's content. The time is taken once here and handed to answer_invite.
Result<Json> rsvp(MailHostState& host, const std::string& thread_id, const std::string& message_id,
                  RsvpAnswer answer) {
  auto store = TRY(running_mail_store(host));
  const auto message = TRY(load_unsubscribe_headers(*store, thread_id, message_id));
  const auto invite = TRY(find_invite(*store, attachment_file_fetcher(), message));
  // Unlike get_invite, a missing invitation is an error, since there is nothing to answer.
  if (!invite) return fail("invite_not_found");
  return answer_invite(*store, outbox_enqueuer(), message, thread_id, *invite, answer, now_ms());
}

// Works out the plans afresh from the stored headers, by the same steps as mail_unsubscribe_plan,
// and then carries them out. The page's only influence on the run is allow_mailto, which is passed
// through to run_unsubscribe.
Result<Json> unsubscribe(MailHostState& host, const std::string& thread_id, const std::string& message_id,
                         bool allow_mailto) {
  auto store = TRY(running_mail_store(host));
  const auto message = TRY(load_unsubscribe_headers(*store, thread_id, message_id));
  const auto plans = TRY(plan_unsubscribe(*store, message));
  const auto result =
      TRY(run_unsubscribe(*store, message, plans, allow_mailto, one_click_poster(), outbox_enqueuer(), now_ms()));
  return unsubscribe_result_json(result);
}

// These read attachments and post to list servers: blocking work, kept off the task runtime
// (the attachment fetch itself runs there).
boost::asio::awaitable<Result<Json>> run_job(std::function<Result<Json>()> job) { co_return job(); }

// Starts the job on the blocking pool and suspends the calling command until it is done. The job
// is moved into run_job's own parameter, so it lives as long as that coroutine; inv may be a
// reference because the caller awaits this call and keeps it alive meanwhile.
boost::asio::awaitable<Result<Json>> on_blocking_pool(ipc::Invocation& inv, std::function<Result<Json>()> job) {
  try {
    // With use_awaitable, an exception thrown by the job is rethrown at this co_await, where the
    // catch takes it. An error returned as a Result passes through unchanged.
    co_return co_await boost::asio::co_spawn(inv.app().runtime().blocking(), run_job(std::move(job)),
                                             boost::asio::use_awaitable);
  } catch (...) {
  }
  // Reached only after an exception, whose details are dropped in favour of this one text.
  co_return fail("mail_task_failed");
}

}  // namespace

Result<Json> mail_set_visible(ipc::Invocation& inv) {
  auto ids = TRY(inv.text_list("threadIds"));
  // An empty list is answered before the host is looked up, so it succeeds even without a host and
  // set_visible_threads is not called.
  if (ids.empty()) return Json(nullptr);
  auto host = TRY(inv.state<MailHostState>("host"));
  TRY(set_visible_threads(*host, ids));
  return Json(nullptr);
}

// The argument is read before the host, so a bad mailboxId is reported first when both would fail.
Result<Json> mail_open_folder(ipc::Invocation& inv) {
  auto mailbox = TRY(inv.text("mailboxId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  TRY(open_folder(*host, mailbox));
  return Json(nullptr);
}

// The host is looked up only for its error: without one the command fails here, but
// request_backfill itself gets nothing but the account id.
Result<Json> mail_backfill(ipc::Invocation& inv) {
  auto account = TRY(inv.text("accountId"));
  (void)TRY(inv.state<MailHostState>("host"));
  TRY(request_backfill(account));
  return Json(nullptr);
}

// Keeps the same host check as mail_backfill, so both fail alike when there is no host.
Result<Json> mail_cancel_backfill(ipc::Invocation& inv) {
  auto account = TRY(inv.text("accountId"));
  (void)TRY(inv.state<MailHostState>("host"));
  TRY(cancel_backfill(account));
  return Json(nullptr);
}

Result<Json> mail_set_follow_up(ipc::Invocation& inv) {
  auto input = TRY(inv.record<FollowUpIn>("input", parse_follow_up_in));
  auto host = TRY(inv.state<MailHostState>("host"));
  // The current time is passed in along with the input, so set_follow_up gets both the due time
  // and the moment of the request.
  TRY(set_follow_up(*host, input, now_ms()));
  return Json(nullptr);
}

// An empty list is passed on to release_new_senders, with no early answer as in mail_set_visible.
Result<Json> mail_release_new_senders(ipc::Invocation& inv) {
  auto ids = TRY(inv.text_list("threadIds"));
  auto host = TRY(inv.state<MailHostState>("host"));
  TRY(release_new_senders(*host, ids));
  return Json(nullptr);
}

// Only shows what could be done: it stops after the planning step and runs none of the plans.
// mail_unsubscribe does not take this answer back but plans again.
Result<Json> mail_unsubscribe_plan(ipc::Invocation& inv) {
  auto thread = TRY(inv.text("threadId"));
  auto message = TRY(inv.text("messageId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  auto store = TRY(running_mail_store(*host));
  const auto headers = TRY(load_unsubscribe_headers(*store, thread, message));
  const auto plans = TRY(plan_unsubscribe(*store, headers));
  return unsubscribe_plans_json(plans);
}

// Checks the arguments in a fixed order, then the host, all before any work is queued; the first
// failure is the answer.
boost::asio::awaitable<Result<Json>> mail_unsubscribe(ipc::Invocation inv) {
  auto thread = inv.text("threadId");
  if (!thread) co_return fail(thread.error());
  auto message = inv.text("messageId");
  if (!message) co_return fail(message.error());
  auto allow_mailto = inv.boolean("allowMailto");
  if (!allow_mailto) co_return fail(allow_mailto.error());
  auto host = inv.state<MailHostState>("host");
  if (!host) co_return fail(host.error());
  // The job runs on another thread, so it captures its own copies of the ids, the flag and the
  // host handle and refers to none of this coroutine's locals.
  std::function<Result<Json>()> job = [host = *host, thread = *thread, message = *message, allow = *allow_mailto] {
    return unsubscribe(*host, thread, message, allow);
  };
  co_return co_await on_blocking_pool(inv, std::move(job));
}

// Goes to the blocking pool because find_invite may have to fetch an attachment to read the
// invitation.
boost::asio::awaitable<Result<Json>> mail_get_invite(ipc::Invocation inv) {
  auto thread = inv.text("threadId");
  if (!thread) co_return fail(thread.error());
  auto message = inv.text("messageId");
  if (!message) co_return fail(message.error());
  auto host = inv.state<MailHostState>("host");
  if (!host) co_return fail(host.error());
  std::function<Result<Json>()> job = [host = *host, thread = *thread, message = *message] {
    return get_invite(*host, thread, message);
  };
  co_return co_await on_blocking_pool(inv, std::move(job));
}

boost::asio::awaitable<Result<Json>> mail_rsvp(ipc::Invocation inv) {
  auto thread = inv.text("threadId");
  if (!thread) co_return fail(thread.error());
  auto message = inv.text("messageId");
  if (!message) co_return fail(message.error());
  auto answer = inv.enumeration("answer", kRsvpAnswers);
  if (!answer) co_return fail(answer.error());
  auto host = inv.state<MailHostState>("host");
  if (!host) co_return fail(host.error());
  // The answer is turned into its enum value while the job is being built, so the job itself has
  // no text left to check.
  std::function<Result<Json>()> job = [host = *host, thread = *thread, message = *message,
                                        choice = *parse_rsvp_answer(*answer)] {
    return rsvp(*host, thread, message, choice);
  };
  co_return co_await on_blocking_pool(inv, std::move(job));
}

}  // namespace tevra::commands
