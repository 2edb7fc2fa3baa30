/*
 * Keeps a JSON map from ids to folder paths on disk and decides which folder paths are acceptable.
 * change_project_folders reads, edits and saves under one mutex, and the save replaces the file by
 * a rename, so a reader that takes no lock meets either the old map or the new one. Paths are
 * checked by validate_project_folder, and stored_project_folder runs that check again at each
 * lookup because the disk may have changed since the path was saved.
 */
#include "di_runner/project_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/app_handle.h"
#include "util/json_read.h"
#include "util/text.h"

namespace tevra {

namespace {

// The file system's error in the usual "<description> (os error N)" form.
std::string errno_text(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

// Climbs to the nearest folder that exists, then creates downwards: with only /a present, /a/b/c
// makes /a/b first and /a/b/c second. Folders that already exist keep their mode.
Status make_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY(make_private_dirs(dir.parent_path()));
  // EEXIST is no failure: another thread or program may have made the folder since the check
  // above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(errno_text(errno));
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> di_runner_config_path(const std::filesystem::path& data_root) {
  TRY(make_private_dirs(data_root));
  return data_root / "di-runner.json";
}

Result<std::filesystem::path> di_runner_config_path(AppHandle& app) { return di_runner_config_path(app.data_root()); }

Result<ProjectFolders> read_project_folders(const std::filesystem::path& path) {
  constexpr std::string_view kPrefix = "Couldn't read the project folders: ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that doesn't exist counts as an empty map; a refused permission, for instance,
    // is an error.
    if (errno == ENOENT) return ProjectFolders{};
    return fail(std::string(kPrefix) + errno_text(errno));
  }
  std::string content;
  struct stat st {};
  // Opening a folder for reading succeeds, so it has to be recognised here to give a fitting
  // message.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(std::string(kPrefix) + errno_text(EISDIR));
  }
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the cause of the failed read is kept first.
      const int err = errno;
      ::close(fd);
      return fail(std::string(kPrefix) + errno_text(err));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto json = parse_json(content);
  if (!json) return fail(std::string(kPrefix) + json.error());
  if (!json->is_object()) return fail(std::string(kPrefix) + stored_value_error(content, invalid_type(*json, "a map")));
  ProjectFolders folders;
  // A key written twice keeps its last value.
  for (const auto& [key, value] : json->get_ref<const Json::object_t&>()) {
    // One value of the wrong type refuses the whole file, so a later save can't silently lose that
    // entry.
    if (!value.is_string()) {
      return fail(std::string(kPrefix) + stored_value_error(content, invalid_type(value, "a string")));
    }
    folders[key] = value.get<std::string>();
  }
  return folders;
}

Status save_project_folders(const std::filesystem::path& path, const ProjectFolders& folders) {
  Json j = Json::object();
  for (const auto& [id, folder] : folders) j[id] = folder;
  const std::string text = json_text(j);
  const std::filesystem::path tmp = path.string() + ".tmp";
  // O_TRUNC lets a temporary file left by an interrupted save be reused.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the real name on
  // an incomplete file. The error is kept because close may overwrite it.
  const bool synced = ::fsync(fd) == 0;
  const int sync_err = errno;
  // close stands first in the condition so that it runs even when the sync failed.
  if (::close(fd) != 0 || !synced) {
    const int err = synced ? errno : sync_err;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  // Both names are in the same folder, so the rename replaces the old file in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(errno_text(err));
  }
  return {};
}

Status change_project_folders(const std::filesystem::path& path, const std::function<bool(ProjectFolders&)>& change) {
  // The picks run on the task runtime and the clears on the main thread; both write through the one
  // temporary file beside the map.
  static std::mutex writing;
  std::lock_guard lock(writing);
  auto folders = TRY(read_project_folders(path));
  // When the callback answers false the file isn't touched, and the call still succeeds.
  if (!change(folders)) return {};
  return save_project_folders(path, folders);
}

bool is_plain_folder_path(std::string_view text) {
  if (text.empty() || text.size() > 1000) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    // U8_NEXT gives a negative c for a malformed sequence, so invalid UTF-8 is refused here as
    // well.
    if (c < 0 || is_control(static_cast<char32_t>(c)) || u_isUWhiteSpace(c)) return false;
    // The bound matters because of the cast to char: U+0128 would shrink to 0x28 and be taken for
    // '('.
    if (c < 0x80 && std::string_view("(),*?[]{}\"\\'").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string lossy_path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

Result<std::string> validate_project_folder(std::string_view text) {
  if (!is_plain_folder_path(text)) return fail(kFolderPathNotPlain);
  const std::filesystem::path path{std::string(text)};
  if (!path.is_absolute()) return fail(kFolderNotUsable);
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail(kFolderNotUsable);
  if (!std::filesystem::is_directory(canonical, ec) || ec) return fail(kFolderNotUsable);
  // Tested on the resolved path, so "/tmp/.." is refused just like "/".
  if (canonical == canonical.root_path()) return fail(kFolderNotUsable);
  // A link's target must pass the same rule.
  std::string resolved = lossy_path_text(canonical);
  if (!is_plain_folder_path(resolved)) return fail(kFolderPathNotPlain);
  return resolved;
}

// Three outcomes: an error when the map can't be read, an empty optional when no usable folder is
// stored, or the folder's current canonical path.
Result<std::optional<std::string>> stored_project_folder(const std::filesystem::path& path, std::string_view di_id) {
  auto folders = TRY(read_project_folders(path));
  auto it = folders.find(std::string(di_id));
  if (it == folders.end()) return std::optional<std::string>{};
  // A folder deleted or renamed since it was picked reads as none; its entry stays.
  auto folder = validate_project_folder(it->second);
  if (!folder) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*folder));
}

}  // namespace tevra
