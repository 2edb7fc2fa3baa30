#pragma once
// Files the program holds in its data folder (fetched attachments and the like), named by path by
// the page. Only such a file may be copied out where the user chose to save it.
#include <filesystem>

#include "util/result.h"

namespace tevra {

// The regular file `path` names when it lies inside `data_root` (after resolving links and ".."),
// or a failure naming why not.
[[nodiscard]] Result<std::filesystem::path> held_file(const std::filesystem::path& data_root,
                                                      const std::filesystem::path& path);

// Copies `from` to `to`, replacing what is there (the save dialog asked before overwriting).
[[nodiscard]] Status copy_held_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tevra
