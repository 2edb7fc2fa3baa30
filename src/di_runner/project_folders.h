#pragma once
// The runner configuration file "di-runner.json" in the data root: D.I. id -> project folder.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <string>

#include "util/result.h"

namespace tevra {

class AppHandle;

using ProjectFolders = std::map<std::string, std::string>;

// The file's path; creates the data root (0700) when missing.
[[nodiscard]] Result<std::filesystem::path> di_runner_config_path(const std::filesystem::path& data_root);
[[nodiscard]] Result<std::filesystem::path> di_runner_config_path(AppHandle& app);

// The stored map; a missing file is an empty map. A file that can't be read or isn't a JSON object of
// texts answers "Couldn't read the project folders: <cause>" (so it is never overwritten by mistake).
[[nodiscard]] Result<ProjectFolders> read_project_folders(const std::filesystem::path& path);

// Writes the map to "<name>.tmp" beside the file (0600) and renames it over the file; errors are the
// file system's text.
[[nodiscard]] Status save_project_folders(const std::filesystem::path& path, const ProjectFolders& folders);

// Reads the map, lets `change` change it (true: write it back) and writes it, all under one lock
// of the process: picks and clears go one at a time, so none loses another's change or meets its
// temporary file. A file that can't be read is never written.
[[nodiscard]] Status change_project_folders(const std::filesystem::path& path,
                                            const std::function<bool(ProjectFolders&)>& change);

inline constexpr const char* kFolderPathNotPlain = "Choose a folder whose path has no spaces, commas, brackets or quotes.";
inline constexpr const char* kFolderNotUsable = "The project folder must be an existing folder (not the whole disk).";

// 1 to 1000 bytes, no white space, no control character and none of ( ) , * ? [ ] { } " \ '.
// The folder text goes into the agent's read permission, so these are refused, never escaped.
[[nodiscard]] bool is_plain_folder_path(std::string_view text);

// The canonical path of an existing folder that is not a file-system root, as text; or one of the
// two folder messages above.
[[nodiscard]] Result<std::string> validate_project_folder(std::string_view text);

// The D.I.'s stored folder as it resolves now; none when there is none or it no longer validates.
[[nodiscard]] Result<std::optional<std::string>> stored_project_folder(const std::filesystem::path& path,
                                                                      std::string_view di_id);

// The text of a path, every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_path_text(const std::filesystem::path& path);

}  // namespace tevra
