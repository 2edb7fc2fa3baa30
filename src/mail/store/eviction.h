#pragma once
// Disk cap enforcement and the release of stored attachment contents.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "mail/store/mail_store.h"

namespace tevra {

// The account's blob folder: <folder>/files/<account id with every byte outside
// [A-Za-z0-9_-] written as %xx>. Nothing is created.
[[nodiscard]] std::filesystem::path account_files_dir(const std::filesystem::path& folder,
                                                      std::string_view account_id);

// The program's own blob name: 64 lower-case hexadecimal digits (a SHA-256).
// Only such names are ever joined to a folder path.
[[nodiscard]] bool is_blob_hash(std::string_view text);

// Backslash before every %, _ and \ (for LIKE ... ESCAPE '\').
[[nodiscard]] std::string escape_like(std::string_view text);

// Evicts least recently used bodies and stored attachments until the account's
// bodies and attachments fit its disk cap. An unknown account is the no-row error.
[[nodiscard]] StoreResult<void> enforce_disk_cap(MailStore& store, std::string_view account_id);

// Clears the stored content of the attachments (one writer transaction), then
// deletes each blob file no other attachment of the account still names. A
// file already gone is not an error.
[[nodiscard]] StoreResult<void> release_attachment_blob(MailStore& store, std::string_view account_id,
                                                        std::span<const std::int64_t> attachment_ids);

// Releases every stored attachment of the account; answers how many.
[[nodiscard]] StoreResult<std::int64_t> release_all_attachment_blobs(MailStore& store, std::string_view account_id);

}  // namespace tevra
