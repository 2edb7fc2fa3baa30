#pragma once
// Small file helpers of the shell: private folders and files written whole.
#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace tevra {

// Creates `dir` and its missing parents; the folders it creates get mode 0700.
[[nodiscard]] Status create_private_dirs(const std::filesystem::path& dir);

// Writes `text` to `path` through "<path>.tmp" and a rename; the file gets mode 0600.
[[nodiscard]] Status write_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tevra
