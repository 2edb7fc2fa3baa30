#pragma once
// What the reader pane shows for one conversation: its summary row with the
// overlay, every visible message with addresses, body and attachments, and
// whether remote images may load for the latest sender.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mail/store/mail_store.h"
#include "mail/store/thread_row.h"
#include "util/result.h"

namespace tevra {

struct AttachmentView {
  std::int64_t id = 0;
  std::string filename;
  std::string mime;
  std::int64_t size = 0;
  bool is_inline = false;
  std::optional<std::string> content_id;
  // The size of the held file; otherwise `size` is the estimate made from the server's count.
  bool size_exact = false;
};

struct MessageView {
  std::string id;          // ext_id
  std::string message_id;  // empty when unknown
  Address from;
  std::vector<Address> to;
  std::vector<Address> cc;
  std::int64_t date_ms = 0;
  std::string subject;
  std::string snippet;     // the preview, not the stored snippet
  bool unread = false;
  std::string body_state;  // none, text_only, full, evicted or too_large (nothing more can be fetched)
  std::optional<std::string> html;
  std::optional<std::string> text;
  std::optional<std::int64_t> quote_offset;
  std::int64_t tracker_count = 0;
  std::vector<AttachmentView> attachments;
  std::optional<std::string> list_unsubscribe;
  bool has_invite = false;
  std::int64_t size = 0;  // the server's size of the whole message
  std::int64_t row = 0;   // the stored row's id: not in the answer
  // Why the body is missing, as its last fetch found ("not_sent", "gone", "too_large", "offline",
  // "failed"), with that fetch's words; none while nothing is known (or the body is there).
  std::optional<std::string> body_missing;
  std::optional<std::string> body_missing_words;
};

struct ThreadDetail {
  ThreadRow row;
  std::vector<MessageView> messages;
  bool images_allowed = false;
};

// Starts the background fetch of the thread's bodies that are not fully stored
// (the host's on-demand fetcher); must return at once.
using BodyFetchStarter = std::function<void(const std::string& account_id, const std::string& thread_id)>;

// None when the thread has no list row. Reads only, on the reader connection;
// the lock is released before the fetch is started.
[[nodiscard]] Result<std::optional<ThreadDetail>> build_thread_view(MailStore& store, std::string_view thread_id,
                                                                    const BodyFetchStarter& start_fetch);

[[nodiscard]] nlohmann::ordered_json to_json(const MessageView& view);
[[nodiscard]] nlohmann::ordered_json to_json(const ThreadDetail& detail);
// JSON null for none.
[[nodiscard]] nlohmann::ordered_json to_json(const std::optional<ThreadDetail>& detail);

}  // namespace tevra
