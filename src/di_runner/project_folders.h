#pragma once
// The runner configuration file "di-runner.json" in the data root: D.I. id -> project folder.
#include <filesystem>
#include <map>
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

// Writes the map to "<name>.tmp" beside the file (0600) and renames it over the file.
[[nodiscard]] Status save_project_folders(const std::filesystem::path& path, const ProjectFolders& folders);

}  // namespace tevra
