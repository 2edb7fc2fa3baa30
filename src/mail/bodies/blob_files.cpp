/*
 * Stores a blob under its digest by writing a temporary file in the same folder and renaming it
 * over the final name, which replaces that name in one step. After the temporary file is opened, a
 * failure at any later step removes it. write_blob_file does not create its folder, so
 * ensure_blob_folder has to have run before.
 */
#include "mail/bodies/blob_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mail/store/eviction.h"  // account_files_dir
#include "util/ids.h"

namespace tevra {

namespace fs = std::filesystem;

namespace {

// Takes errno by value, before building the name string can change it.
MailStoreError file_error(int e, const fs::path& path) { return mail_error_errno(e, path.filename().string()); }

StoreResult<void> private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(file_error(errno, dir));
  struct stat st {};
  // EEXIST also covers a file or a link of that name. lstat does not follow links, so a link is
  // refused here as ENOTDIR before chmod could alter its target.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(file_error(errno, dir));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(file_error(ENOTDIR, dir));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(file_error(errno, dir));
  return {};
}

StoreResult<void> write_all(int fd, std::string_view bytes, const fs::path& path) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // write may accept fewer bytes than offered, so the pointer and the count advance by what it
    // took.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(file_error(errno, path));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

StoreResult<fs::path> ensure_blob_folder(const fs::path& store_folder, const std::string& account_id) {
  const fs::path dir = account_files_dir(store_folder, account_id);
  // mkdir creates one level only, so the parent comes first; store_folder itself must already
  // exist.
  TRY(private_dir(dir.parent_path()));
  TRY(private_dir(dir));
  return dir;
}

bool blob_file_has_size(const fs::path& path, std::int64_t size) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

StoreResult<void> write_blob_file(const fs::path& dir, const std::string& digest, std::string_view bytes) {
  const fs::path final_path = dir / digest;
  if (blob_file_has_size(final_path, static_cast<std::int64_t>(bytes.size()))) {
    struct stat st {};
    if (::stat(final_path.c_str(), &st) == 0 && (st.st_mode & 0777) != 0600) ::chmod(final_path.c_str(), 0600);
    return {};
  }
  // A name of its own per writer: two fetches of the same content never
  // write into one temporary file.
  const fs::path tmp = dir / (digest + "." + new_id() + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(file_error(errno, tmp));
  auto written = write_all(fd, bytes, tmp);
  // close can report a late write error, so it is checked before the rename; an earlier error is
  // kept.
  if (::close(fd) != 0 && written) written = std::unexpected(file_error(errno, tmp));
  if (written && ::rename(tmp.c_str(), final_path.c_str()) != 0)
    written = std::unexpected(file_error(errno, final_path));
  if (!written) ::unlink(tmp.c_str());
  return written;
}

}  // namespace tevra
