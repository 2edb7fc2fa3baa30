// The mail reader's commands: sender avatars and reader preferences.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "calendar/blocking.h"
#include "ipc/invocation.h"
#include "mail/avatars/avatar.h"
#include "mail/avatars/logo_fetch.h"
#include "mail/avatars/reader_prefs.h"
#include "mail/host/host_state.h"
#include "platform/app_handle.h"
#include "shared/runtime.h"
#include "util/json.h"
#include "util/time.h"

namespace tevra::commands {

namespace {

// The value goes under a different member for each kind (url, dataUrl or initials), so a reader
// has to look at kind first.
Json avatar_json(const AvatarView& view) {
  Json out = Json::object();
  switch (view.kind) {
    case AvatarView::Kind::Contact:
      out["kind"] = "contact";
      out["url"] = view.value;
      break;
    case AvatarView::Kind::Logo:
      out["kind"] = "logo";
      out["dataUrl"] = view.value;
      break;
    case AvatarView::Kind::Initials:
      out["kind"] = "initials";
      out["initials"] = view.value;
      break;
  }
  return out;
}

// Owns the request and holds a store handle, so the work can move to a pool thread without the
// invocation.
struct AvatarJob {
  AvatarRequest request;
  MailStoreHandle store;
};

// Gathers and checks everything the lookup needs before any pool thread is used, so invalid input
// is refused without blocking work. The request is validated before the store is looked up, which
// makes invalid_input win when both would fail.
Result<AvatarJob> avatar_job(ipc::Invocation& inv) {
  AvatarJob job;
  job.request.email = TRY(inv.text("email"));
  job.request.name = TRY(inv.opt_text("name"));
  job.request.contact_photo = TRY(inv.opt_text("contactPhoto"));
  auto host = TRY(inv.state<MailHostState>("host"));
  if (!avatar_request_valid(job.request)) return fail("invalid_input");
  job.store = TRY(running_mail_store(*host));
  return job;
}

// Runs on the blocking pool: the cache lookup and the logo requests block.
Result<Json> avatar_answer(const AvatarJob& job) {
  // Loaded for each request, so a changed logo setting counts from the next avatar on.
  const ReaderPrefs prefs = load_reader_prefs(*job.store);
  const LogoFetcher fetcher = [](const std::string& domain) { return fetch_domain_logo(domain); };
  return avatar_json(resolve_avatar(*job.store, job.request, prefs.senderLogos, fetcher, now_ms()));
}

}  // namespace

// Writes the whole record that was read from the request. A store failure is returned as text, and
// null means the preferences were saved.
Result<Json> mail_set_reader_prefs(ipc::Invocation& inv) {
  const ReaderPrefs prefs = TRY(inv.record<ReaderPrefs>("prefs", read_reader_prefs));
  auto host = TRY(inv.state<MailHostState>("host"));
  auto store = TRY(running_mail_store(*host));
  if (auto r = save_reader_prefs(*store, prefs); !r) return fail(mail_error_text(r.error()));
  return Json(nullptr);
}

// The invocation is taken by value because the coroutine suspends while the pool works.
boost::asio::awaitable<Result<Json>> mail_avatar(ipc::Invocation inv) {
  auto job = avatar_job(inv);
  if (!job) co_return fail(job.error());
  // Shared with the closure, so the job stays alive until the pool has finished with it, and
  // copying the closure does not copy the request.
  auto shared = std::make_shared<AvatarJob>(std::move(*job));
  auto work = calendar::on_blocking_pool(inv.app().runtime().blocking(), [shared] { return avatar_answer(*shared); });
  co_return co_await std::move(work);
}

}  // namespace tevra::commands
