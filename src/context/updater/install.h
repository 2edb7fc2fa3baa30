#pragma once
// Putting a verified update in place: only an AppImage, and only over the AppImage the program
// runs from. The download is staged beside it (same file system), so the switch is one rename.
#include <filesystem>
#include <string_view>

#include "context/updater/settings.h"
#include "util/result.h"

namespace tevra::updater {

// The running AppImage as a regular file (links resolved), or why there is none.
[[nodiscard]] Result<std::filesystem::path> running_appimage(const UpdaterSettings& settings);

// Accepts only an AppImage download ("….AppImage"); other installer forms are refused by name.
[[nodiscard]] Status check_installable_form(std::string_view url);

// An empty private file beside `target` (".<name>.update-XXXXXX"), open for writing. Staged files
// an interrupted earlier run left there are removed first.
struct StagedFile {
  std::filesystem::path path;
  int fd = -1;
};
[[nodiscard]] Result<StagedFile> create_staged_file(const std::filesystem::path& target);

// Gives the staged file the target's permissions (and its owner's execute bit), flushes it,
// renames it over the target and flushes the folder. Closes `staged.fd`.
[[nodiscard]] Status replace_file(StagedFile& staged, const std::filesystem::path& target);

}  // namespace tevra::updater
