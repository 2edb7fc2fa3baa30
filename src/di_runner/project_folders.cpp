#include "di_runner/project_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/app_handle.h"
#include "util/json_read.h"

namespace tevra {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Status make_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY(make_private_dirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("Couldn't create " + dir.string() + ": " + errno_text(errno));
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
    if (errno == ENOENT) return ProjectFolders{};
    return fail(std::string(kPrefix) + errno_text(errno));
  }
  ::close(fd);
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::string(kPrefix) + "open failed");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(std::string(kPrefix) + "read failed");
  auto json = parse_json(text.str());
  if (!json) return fail(std::string(kPrefix) + json.error());
  if (!json->is_object()) return fail(std::string(kPrefix) + invalid_type(*json, "a map"));
  ProjectFolders folders;
  for (auto it = json->begin(); it != json->end(); ++it) {
    if (!it.value().is_string()) return fail(std::string(kPrefix) + invalid_type(it.value(), "a string"));
    folders[it.key()] = it.value().get<std::string>();
  }
  return folders;
}

Status save_project_folders(const std::filesystem::path& path, const ProjectFolders& folders) {
  constexpr std::string_view kPrefix = "Couldn't save the project folders: ";
  Json j = Json::object();
  for (const auto& [id, folder] : folders) j[id] = folder;
  const std::string text = json_text(j);
  const std::filesystem::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(std::string(kPrefix) + errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(std::string(kPrefix) + errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  const int sync_err = errno;
  if (::close(fd) != 0 || !synced) {
    const int err = synced ? errno : sync_err;
    ::unlink(tmp.c_str());
    return fail(std::string(kPrefix) + errno_text(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(std::string(kPrefix) + errno_text(err));
  }
  return {};
}

}  // namespace tevra
