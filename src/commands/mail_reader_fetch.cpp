// Reader commands that need the server at once: an attachment's bytes and a message's raw source.
// They lease a session from the account's pool, return it after success and drop it after any error.
#include <filesystem>

#include "ipc/command.h"
#include "mail/actor/account_actor.h"
#include "mail/actor/running_account.h"
#include "mail/bodies/attachment_fetch.h"
#include "mail/bodies/attachments.h"
#include "mail/bodies/body_store.h"
#include "mail/bodies/fetch.h"
#include "mail/host/account_requests_host.h"
#include "mail/host/host_state.h"
#include "mail/unsubscribe/message_lookup.h"

namespace tevra::commands {

namespace {

struct AttachmentJob {
  MailStoreHandle store;
  std::shared_ptr<AccountActor> actor;  // none: the blob is on disk already
  std::filesystem::path local;          // set when on disk
  std::int64_t attachment_id = 0;
  std::string mime;
};

Result<AttachmentJob> attachment_job(ipc::Invocation& inv) {
  const std::string thread_id = TRY(inv.text("threadId"));
  const std::string attachment_text = TRY(inv.text("attachmentId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  TRY(check_id(thread_id));
  auto id = parse_attachment_id(attachment_text);
  if (!id) return fail("invalid_id");
  AttachmentJob job;
  job.attachment_id = *id;
  job.store = TRY(running_mail_store(*host));
  auto meta = load_attachment_meta(*job.store, *id, thread_id);
  if (!meta) return fail(mail_error_text(meta.error()));
  if (!*meta) return fail("attachment_not_found");
  job.mime = (*meta)->mime;
  // A whole blob already on disk is answered without the server.
  auto local = served_blob_path(*job.store, *id);
  if (!local) return fail(mail_error_text(local.error()));
  if (*local) {
    job.local = **local;
    return job;
  }
  auto account = TRY(host_running_account(*host, (*meta)->account_id));
  job.actor = account->actor;
  return job;
}

struct RawJob {
  MailStoreHandle store;
  std::shared_ptr<AccountActor> actor;
  FetchTarget target;
};

Result<RawJob> raw_job(ipc::Invocation& inv) {
  const std::string thread_id = TRY(inv.text("threadId"));
  const std::string message_id = TRY(inv.text("messageId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  RawJob job;
  job.store = TRY(running_mail_store(*host));
  const UnsubscribeHeaders row = TRY(load_unsubscribe_headers(*job.store, thread_id, message_id));
  auto account = TRY(host_running_account(*host, row.account_id));
  job.actor = account->actor;
  auto target = load_fetch_target(*job.store, row.id);
  if (!target) return fail(mail_error_text(target.error()));
  if (!*target) return fail("message not found");
  job.target = std::move(**target);
  return job;
}

std::string lease_error(const std::expected<LeasedSession, SessionError>& lease) {
  return "offline:" + session_error_text(lease.error());
}

}  // namespace

boost::asio::awaitable<Result<Json>> mail_attachment_file(ipc::Invocation inv) {
  auto prepared = attachment_job(inv);
  if (!prepared) co_return fail(prepared.error());
  AttachmentJob job = std::move(*prepared);
  if (!job.local.empty()) co_return attachment_file_json(job.local, job.mime);

  auto lease = co_await lease_session(job.actor);
  if (!lease) co_return fail(lease_error(lease));
  if (!lease->session) co_return fail("offline");
  std::optional<std::string> selected;
  BodySession session{*lease->session, selected};
  auto path = co_await fetch_attachment_with_session(job.store, job.attachment_id, session);
  if (!path) co_return fail(fetch_error_text(path.error()));  // the lease is dropped, never pooled
  release_session(*job.actor, std::move(*lease));
  co_return attachment_file_json(*path, job.mime);
}

boost::asio::awaitable<Result<Json>> mail_get_raw_message(ipc::Invocation inv) {
  auto prepared = raw_job(inv);
  if (!prepared) co_return fail(prepared.error());
  RawJob job = std::move(*prepared);

  auto lease = co_await lease_session(job.actor);
  if (!lease) co_return fail(lease_error(lease));
  if (!lease->session) co_return fail("offline");
  std::optional<std::string> selected;
  BodySession session{*lease->session, selected};
  // Only what is shown is fetched: the source's first 4 MiB, and one byte more to tell that it goes on.
  const FetchSection head = FetchSection::prefix(kRawMessageShown + 1);
  auto raw = co_await fetch_message_bytes(session, job.target, head, job.target.size);
  if (!raw) co_return fail(fetch_error_text(raw.error()));
  release_session(*job.actor, std::move(*lease));
  co_return Json(raw_message_text(*raw));
}

}  // namespace tevra::commands
