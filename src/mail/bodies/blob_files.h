#pragma once
// Attachment blob files on disk: private folders and files (as everything else
// in the data root), written whole under a temporary name and renamed.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "mail/store/error.h"

namespace tevra {

// The account's blob folder, created (with "files") mode 0700; an existing
// folder of another mode is made private.
[[nodiscard]] StoreResult<std::filesystem::path> ensure_blob_folder(const std::filesystem::path& store_folder,
                                                                    const std::string& account_id);

// Writes `bytes` as `dir`/`digest` (mode 0600). A file of that name with
// exactly these many bytes is kept; one of another size is replaced.
[[nodiscard]] StoreResult<void> write_blob_file(const std::filesystem::path& dir, const std::string& digest,
                                                std::string_view bytes);

// The file is a regular file of exactly `size` bytes.
[[nodiscard]] bool blob_file_has_size(const std::filesystem::path& path, std::int64_t size);

}  // namespace tevra
