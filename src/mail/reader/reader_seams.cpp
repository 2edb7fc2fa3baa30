/*
 * Keeps two process-wide callbacks, one fetching attachment files and one queueing drafts, behind
 * a single mutex. The getters return a copy to be called after the lock is released, and it is
 * callable even when nothing was registered.
 */
#include "mail/reader/reader_seams.h"

#include <mutex>

namespace tevra {
namespace {
std::mutex g_mutex;
AttachmentFileFetcher g_fetcher;
OutboxEnqueuer g_enqueuer;
}  // namespace

void set_attachment_file_fetcher(AttachmentFileFetcher fetcher) {
  std::lock_guard lock(g_mutex);
  g_fetcher = std::move(fetcher);
}

AttachmentFileFetcher attachment_file_fetcher() {
  std::lock_guard lock(g_mutex);
  // An empty function counts as unregistered, so setting one brings back the error answer.
  if (g_fetcher) return g_fetcher;
  return [](const std::string&, std::int64_t) -> Result<std::filesystem::path> {
    return fail(kAttachmentFetchUnavailable);
  };
}

void set_outbox_enqueuer(OutboxEnqueuer enqueuer) {
  std::lock_guard lock(g_mutex);
  g_enqueuer = std::move(enqueuer);
}

OutboxEnqueuer outbox_enqueuer() {
  std::lock_guard lock(g_mutex);
  if (g_enqueuer) return g_enqueuer;
  return [](MailStore&, const std::string&, std::int64_t, std::int64_t) -> StoreResult<OutboxQueued> {
    return std::unexpected(mail_error_msg(kOutboxUnavailable));
  };
}

}  // namespace tevra
