/*
 * Creates, holds and clears away the files that hand a runner key to a child program.
 * write_connector_file opens a freshly named file, locks it and then fills it; the caller keeps
 * the descriptor until remove_connector_file. The start-up sweep walks the same folder and deletes
 * a file only if it can take the lock itself, so the naming, the locking and the non-empty test
 * must stay in step between writer and sweep.
 */
#include "di_runner/connector_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "shared/config.h"
#include "util/ids.h"

namespace tevra {

namespace {

std::string os_error(int err) {
  return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

std::filesystem::path connector_folder() {
  if (auto runtime_dir = env_var("XDG_RUNTIME_DIR"); runtime_dir && std::filesystem::path(*runtime_dir).is_absolute()) {
    return std::filesystem::path(*runtime_dir) / "tevra-di-runner";
  }
  // The user id in the name keeps users who share one temporary folder apart.
  return std::filesystem::temp_directory_path() / ("tevra-di-runner-" + std::to_string(::geteuid()));
}

// The files hold runner keys: the folder must be our own, private, real folder.
bool is_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  // lstat doesn't follow a link, so a link to a folder is refused. For the mode, 0700 & 077 is 0
  // and passes, while 0750 & 077 is 050 and fails.
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

bool is_connector_name(const std::string& name) {
  // "mcp-" has 4 characters, the id 36 and ".json" 5, 45 in all; this must match the name built in
  // ensure_connector_config_dir.
  return name.size() == 4 + 36 + 5 && name.starts_with("mcp-") && name.ends_with(".json");
}

}  // namespace

Result<std::filesystem::path> ensure_connector_config_dir() {
  const std::filesystem::path folder = connector_folder();
  // A folder that already exists is accepted here, which is why its owner and mode are checked
  // next.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("Couldn't make the connector config folder: " + os_error(errno));
  }
  if (!is_private_folder(folder)) return fail("The connector config folder isn't a folder.");
  return folder / ("mcp-" + new_id() + ".json");
}

Result<ConnectorFile> write_connector_file(std::string_view text) {
  ConnectorFile file;
  file.path = TRY(ensure_connector_config_dir());
  const int fd = ::open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("Couldn't write the connector config: " + os_error(errno));
  file.lock_fd = fd;
  // Locked before anything is written: the start-up sweep passes over empty files.
  (void)::flock(fd, LOCK_EX);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because the clean-up can overwrite errno.
      const int err = errno;
      remove_connector_file(file.path, file.lock_fd);
      return fail("Couldn't write the connector config: " + os_error(err));
    }
    done += static_cast<std::size_t>(n);
  }
  return file;
}

void remove_connector_file(const std::filesystem::path& path, int& lock_fd) {
  std::error_code ec;
  if (!path.empty()) std::filesystem::remove(path, ec);
  if (lock_fd >= 0) ::close(lock_fd);
  // A second call must not close this number again, as the system may have given it to another
  // file.
  lock_fd = -1;
}

int remove_stale_connector_files() {
  const std::filesystem::path folder = connector_folder();
  if (!is_private_folder(folder)) return 0;
  int removed = 0;
  std::error_code ec;
  // If the folder can't be opened, ec is set and the loop runs zero times.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!is_connector_name(name)) continue;
    // O_NONBLOCK keeps a FIFO with a matching name from blocking the open; S_ISREG rejects it
    // afterwards.
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // A held lock is a live run; an empty file may be one that is being written.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        ::unlink(entry.path().c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace tevra
