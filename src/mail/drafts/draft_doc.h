#pragma once
// The draft document and the records around it, with their JSON forms: the writer emits every key
// in a fixed order; the readers match keys exactly, skip unknown keys, refuse a key written twice
// and accept the array form (fields in declaration order).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace tevra {

// One attachment of a draft: `id` names a staged file.
struct OutAttachment {
  std::string filename;
  std::string content_type;
  std::string id;

  friend bool operator==(const OutAttachment&, const OutAttachment&) = default;
};

struct DraftDoc {
  std::string message_id;
  std::optional<std::string> from_name;
  std::string from_addr;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::string text;
  std::optional<std::string> html;
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  std::vector<OutAttachment> attachments;
  std::optional<std::string> calendar_reply;
  std::optional<std::string> last_error;

  friend bool operator==(const DraftDoc&, const DraftDoc&) = default;
};

// The argument of mail_save_draft.
struct SaveDraftIn {
  std::optional<std::string> draft_id;
  std::string account_id;
  std::optional<std::string> thread_id;
  DraftDoc doc;
};

// A draft's server copy the server refused: how often in a row, its last words and the next try.
struct CopyRefusal {
  std::int64_t refusals = 0;
  std::string error;
  std::int64_t retry_at_ms = 0;

  friend bool operator==(const CopyRefusal&, const CopyRefusal&) = default;
};

// One draft as the page sees it.
struct DraftRecord {
  std::string id;
  std::string account_id;
  std::optional<std::string> thread_id;
  DraftDoc doc;
  std::int64_t updated_at_ms = 0;
  std::optional<std::int64_t> server_uid;
  bool queued = false;  // an outbox row names this draft
  std::optional<CopyRefusal> copy_refused;  // written as "copyRefused" only when there is one
};

// A server copy of a draft waiting to be deleted.
struct ServerDelete {
  std::string account_id;
  std::string mailbox_path;
  std::int64_t uid = 0;
  // The copy's Message-ID: the UID is deleted only while it still names that message (a mailbox
  // recreated under a new UIDVALIDITY reuses UIDs). Records without it are never acted on.
  std::optional<std::string> message_id;

  friend bool operator==(const ServerDelete&, const ServerDelete&) = default;
};

// Writers. The document's JSON always carries all fourteen keys; absent optional texts are null.
[[nodiscard]] Json draft_doc_json(const DraftDoc& doc);
[[nodiscard]] std::string serialize_draft_doc(const DraftDoc& doc);
[[nodiscard]] Json serialize_draft_record(const DraftRecord& record);
[[nodiscard]] std::string serialize_server_delete(const ServerDelete& record);

// Readers; errors carry the reader's wording ("duplicate field `subject`", "missing field `id`",
// "invalid length 2, expected struct OutAttachment with 3 elements", type errors).
[[nodiscard]] Result<DraftDoc> parse_draft_doc(const Json& value);
// The text of the json column: exactly one JSON document.
[[nodiscard]] Result<DraftDoc> read_draft_json(std::string_view text);
[[nodiscard]] Result<OutAttachment> parse_out_attachment(const Json& value);
[[nodiscard]] Result<SaveDraftIn> parse_save_draft_in(const Json& value);
// None when the text is not a well-formed record.
[[nodiscard]] std::optional<ServerDelete> parse_server_delete(std::string_view text);

}  // namespace tevra
