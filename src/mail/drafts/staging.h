#pragma once
// Staged attachments: one plain file per attachment in "staging" inside the user's mail folder,
// named by its id (lower-case hyphenated UUID text). Drafts name these files; nothing but
// unstaging removes them.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace tevra {

inline constexpr std::uint64_t kStagedAttachmentMaxBytes = 52'428'800;  // 50 MiB; exactly this is accepted
inline constexpr std::string_view kStagingFolderName = "staging";

inline constexpr const char* kInvalidAttachment = "invalid_attachment";
inline constexpr const char* kAttachmentTooLarge = "attachment_too_large";
inline constexpr const char* kAttachmentNotAFile = "attachment_not_a_file";

// One entry of the answer of mail_pick_attachments.
struct StagedAttachment {
  std::string id;
  std::string filename;
  std::uint64_t size = 0;
};
[[nodiscard]] Json staged_attachment_json(const StagedAttachment& staged);

[[nodiscard]] std::filesystem::path staging_folder(const std::filesystem::path& mail_root);

// The canonical path of the staged file `id`, or "invalid_attachment": the id must be canonical
// UUID text and the entry a regular file (not a link, not a folder) directly inside the staging folder.
[[nodiscard]] Result<std::filesystem::path> staged_attachment_path(const std::filesystem::path& mail_root,
                                                                   std::string_view id);

// Stores the bytes as a new staged file (0600, written under a temporary name and renamed) and
// answers its id. More than kStagedAttachmentMaxBytes: "attachment_too_large"; file errors: the
// system's text.
[[nodiscard]] Result<std::string> stage_attachment_bytes(const std::filesystem::path& mail_root,
                                                         std::span<const std::uint8_t> bytes);

// Copies a file the user chose (links followed) into the staging folder under a new id.
// "attachment_not_a_file", "attachment_too_large", "invalid_attachment" or the system's text.
[[nodiscard]] Result<StagedAttachment> stage_attachment_file(const std::filesystem::path& mail_root,
                                                             const std::filesystem::path& source);

// Deletes a staged file; "invalid_attachment" when the id names none.
[[nodiscard]] Status unstage_attachment(const std::filesystem::path& mail_root, std::string_view id);

// The whole content of a staged file, opened without following links.
[[nodiscard]] Result<std::string> read_staged_attachment(const std::filesystem::path& mail_root, std::string_view id);

// The last component of a chosen path as text (invalid UTF-8 replaced by U+FFFD), else "attachment".
[[nodiscard]] std::string attachment_display_name(const std::filesystem::path& source);

}  // namespace tevra
