#include "platform/save_folder.h"

#include <system_error>

namespace tevra {

namespace {

bool is_folder(const std::optional<std::filesystem::path>& p) {
  std::error_code ec;
  return p && !p->empty() && p->is_absolute() && std::filesystem::is_directory(*p, ec);
}

}  // namespace

SaveStart save_dialog_start(const std::optional<std::filesystem::path>& default_path, const SaveFolders& folders) {
  SaveStart start;
  if (default_path && !default_path->empty()) {
    if (is_folder(default_path)) {
      start.folder = *default_path;
      return start;
    }
    start.name = default_path->filename().string();
    if (default_path->is_absolute() && is_folder(default_path->parent_path())) {
      start.folder = default_path->parent_path();
      return start;
    }
  }
  std::optional<std::filesystem::path> home_downloads;
  if (folders.home) home_downloads = *folders.home / "Downloads";
  for (const auto& candidate : {folders.last_used, folders.downloads, home_downloads, folders.home}) {
    if (is_folder(candidate)) {
      start.folder = *candidate;
      break;
    }
  }
  return start;
}

std::filesystem::path save_answer_path(const std::filesystem::path& answer, const SaveStart& start) {
  if (answer.is_absolute() || answer.has_parent_path() || start.folder.empty()) return answer;
  return start.folder / answer;
}

}  // namespace tevra
