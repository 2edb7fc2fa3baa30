#pragma once
// What the draft and staging commands do once their arguments are read. Store errors are
// answered as their display text ("mail store: …"); input checks answer bare codes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mail/drafts/draft_doc.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

struct MailHostState;

inline constexpr std::size_t kMaxDraftRecipients = 500;   // to + cc + bcc entries, blank ones included
inline constexpr std::size_t kMaxDraftAttachments = 100;

inline constexpr const char* kTooManyRecipients = "too_many_recipients";
inline constexpr const char* kTooManyAttachments = "too_many_attachments";

// {"draftId": id}. Checks, in order: running engine, ids, recipient count, attachment count, every
// attachment staged; then stores and sends draft_changed.
[[nodiscard]] Result<Json> run_save_draft(MailHostState& host, SaveDraftIn input);
// The DraftRecord, or null.
[[nodiscard]] Result<Json> run_get_draft(MailHostState& host, const std::string& draft_id);
// Drafts of one account, or of all when `account_id` is none; most recently saved first.
[[nodiscard]] Result<Json> run_list_drafts(MailHostState& host, const std::optional<std::string>& account_id);
// Null. The id is checked before the engine is looked up; an unknown id sends no event.
[[nodiscard]] Result<Json> run_discard_draft(MailHostState& host, const std::string& draft_id);

// The new staged id as a JSON string.
[[nodiscard]] Result<Json> run_stage_attachment_bytes(MailHostState& host, const std::vector<std::uint8_t>& bytes);
// Null.
[[nodiscard]] Result<Json> run_unstage_attachment(MailHostState& host, const std::string& id);
// Stages the chosen files in order; the first failure ends the call (earlier copies stay).
[[nodiscard]] Result<Json> stage_picked_files(const std::filesystem::path& mail_root,
                                              const std::vector<std::filesystem::path>& chosen);

}  // namespace tevra
