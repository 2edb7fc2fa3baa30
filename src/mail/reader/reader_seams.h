#pragma once
// Services the reader commands take from neighbouring modules that register
// them at start-up: the attachment fetcher and the outbox queue. Until one is
// registered, its use answers a clear error.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "mail/store/error.h"
#include "mail/store/mail_store.h"
#include "util/result.h"

namespace tevra {

// The local file that holds an attachment's bytes, fetched from the server
// first when needed; its error text is answered unchanged. Called from a task
// of the task runtime.
using AttachmentFileFetcher =
    std::function<Result<std::filesystem::path>(const std::string& account_id, std::int64_t attachment_id)>;

struct OutboxQueued {
  std::string outbox_id;
  std::int64_t send_at_ms = 0;
};
// Builds the draft's message and queues it to be sent after the delay.
using OutboxEnqueuer = std::function<StoreResult<OutboxQueued>(MailStore& store, const std::string& draft_id,
                                                               std::int64_t delay_seconds, std::int64_t now_ms)>;

void set_attachment_file_fetcher(AttachmentFileFetcher fetcher);
[[nodiscard]] AttachmentFileFetcher attachment_file_fetcher();
void set_outbox_enqueuer(OutboxEnqueuer enqueuer);
[[nodiscard]] OutboxEnqueuer outbox_enqueuer();

inline constexpr const char* kAttachmentFetchUnavailable = "attachment_fetch_unavailable";
inline constexpr const char* kOutboxUnavailable = "outbox_unavailable";

}  // namespace tevra
