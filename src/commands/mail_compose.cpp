/*
 * Runs the commands that save, read, list and discard drafts and that stage attachments. The draft
 * commands read their arguments, look up the mail host state and hand both to a run_ function, so
 * a bad argument is reported before a missing host. Attachments arrive either as bytes within the
 * request or as paths chosen in the platform's file dialog. The dialog route is a coroutine: it
 * checks for a running store, suspends until the dialog answers, then stages the paths in the
 * store's folder.
 */
#include "commands/mail_compose.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "mail/drafts/draft_commands.h"
#include "mail/drafts/draft_doc.h"
#include "mail/drafts/staging.h"
#include "mail/host/host_state.h"
#include "util/json_read.h"

namespace tevra::commands {

namespace {

namespace asio = boost::asio;
using Picked = std::optional<std::vector<std::filesystem::path>>;  // none: the dialog gave no answer

// Waits for the platform's multi-file dialog without holding a runtime thread. Should the platform
// drop its callback without calling it, the wait ends with none instead of hanging.
asio::awaitable<Picked> pick_files_async(AppHandle& app) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Picked)>(
      [&app](auto handler) {
        using Handler = decltype(handler);
        // Turns a callback that may run, run twice or be dropped into exactly one completion. The
        // callback's closure shares ownership, so when its last copy goes, the destructor delivers
        // none; after a real answer the done flag makes that a no-op.
        struct Once {
          explicit Once(Handler h) : handler(std::move(h)) {}
          Once(const Once&) = delete;
          Once& operator=(const Once&) = delete;
          ~Once() { complete(std::nullopt); }
          void complete(Picked picked) {
            if (done.exchange(true)) return;
            // Must be read before the handler is moved into the posted closure below.
            auto executor = asio::get_associated_executor(handler);
            // Posting resumes the waiting coroutine on its own executor, not inside the platform's
            // callback or the destructor.
            asio::post(executor,
                       [h = std::move(handler), p = std::move(picked)]() mutable { std::move(h)(std::move(p)); });
          }
          Handler handler;
          std::atomic<bool> done{false};
        };
        // Shared ownership keeps the dialog's closure copyable, although Once itself cannot be
        // copied.
        auto once = std::make_shared<Once>(std::move(handler));
        app.pick_files("", true,
                       [once](std::vector<std::filesystem::path> paths) { once->complete(std::move(paths)); });
      },
      asio::use_awaitable);
}

}  // namespace

Result<Json> mail_save_draft(ipc::Invocation& inv) {
  auto input = TRY(inv.record<SaveDraftIn>("input", parse_save_draft_in));
  auto host = TRY(inv.state<MailHostState>("host"));
  return run_save_draft(*host, std::move(input));
}

Result<Json> mail_get_draft(ipc::Invocation& inv) {
  auto draft_id = TRY(inv.text("draftId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  return run_get_draft(*host, draft_id);
}

Result<Json> mail_list_drafts(ipc::Invocation& inv) {
  auto account_id = TRY(inv.opt_text("accountId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  return run_list_drafts(*host, account_id);
}

Result<Json> mail_discard_draft(ipc::Invocation& inv) {
  auto draft_id = TRY(inv.text("draftId"));
  auto host = TRY(inv.state<MailHostState>("host"));
  return run_discard_draft(*host, draft_id);
}

Result<Json> mail_stage_attachment_bytes(ipc::Invocation& inv) {
  auto bytes = TRY(inv.bytes("bytes"));
  auto host = TRY(inv.state<MailHostState>("host"));
  if (!bytes) {
    // Refused while the request was read: longer than any file that may be staged.
    static_assert(kIpcByteListLimit == kStagedAttachmentMaxBytes);
    // Called for its error alone: a store that is not running is reported ahead of the size
    // refusal.
    TRY(running_mail_store(*host));
    return fail(kAttachmentTooLarge);
  }
  return run_stage_attachment_bytes(*host, *bytes);
}

asio::awaitable<Result<Json>> mail_pick_attachments(ipc::Invocation inv) {
  auto host = CO_TRY(inv.state<MailHostState>("host"));
  // Checked before the dialog opens, so nobody picks files that could not be staged. The handle is
  // then held across the wait.
  auto store = CO_TRY(running_mail_store(*host));
  auto picked = co_await pick_files_async(inv.app());
  // An empty list is still an answer and goes on to staging; only a missing answer fails here.
  if (!picked) co_return fail("channel closed");
  co_return stage_picked_files(store->folder, *picked);
}

Result<Json> mail_unstage_attachment(ipc::Invocation& inv) {
  auto id = TRY(inv.text("id"));
  auto host = TRY(inv.state<MailHostState>("host"));
  return run_unstage_attachment(*host, id);
}

}  // namespace tevra::commands
