/*
 * Finds the AppImage that an update may replace, turns away other download forms, and swaps a
 * finished download in. The caller runs check_installable_form, running_appimage and
 * create_staged_file before a download, fills and verifies the staged file, then calls
 * replace_file. Failures come back as text, and a staged file left by a failed replace_file is the
 * caller's to remove.
 */
#include "context/updater/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "context/updater/release.h"

namespace tevra::updater {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

Result<std::filesystem::path> running_appimage(const UpdaterSettings& settings) {
  if (!settings.appimage) return fail("updates can only be installed when Tevra runs from an AppImage");
  std::error_code ec;
  // Resolving links matters for the later rename: over a symlink it would replace the link and
  // leave the real AppImage as it was.
  auto real = std::filesystem::canonical(*settings.appimage, ec);
  if (ec) return fail("the running AppImage can't be found: " + ec.message());
  if (!std::filesystem::is_regular_file(real, ec)) return fail("the running AppImage is not a regular file");
  return real;
}

Status check_installable_form(std::string_view url) {
  const std::string name = lower(url_file_name(url));
  if (name.ends_with(".appimage")) return {};
  const auto dot = name.rfind('.');
  // The last dot counts, so Tevra.tar.gz is reported as "a .gz file".
  const std::string form = dot == std::string::npos ? "a file without extension" : "a " + name.substr(dot) + " file";
  return fail("the update is " + form + "; this build installs only AppImage updates");
}

Result<StagedFile> create_staged_file(const std::filesystem::path& target) {
  const std::string prefix = "." + target.filename().string() + ".update-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    // The length test limits removal to names with exactly the six characters mkostemp fills in.
    // For Tevra.AppImage the prefix has 23 characters, so a match has 29.
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && entry.is_regular_file(ec)) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
  std::string pattern = (target.parent_path() / (prefix + "XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return fail("can't write beside the AppImage: " + errno_text());
  return StagedFile{pattern, fd};
}

Status replace_file(StagedFile& staged, const std::filesystem::path& target) {
  auto close_staged = [&] {
    if (staged.fd >= 0) ::close(staged.fd);
    staged.fd = -1;
  };
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    close_staged();
    return fail("can't read the AppImage's permissions: " + errno_text());
  }
  // mkostemp creates the file with mode 0600, so it could not be run without this; a target of
  // 0644 gives 0744. The fsync comes before the rename so that after a crash the target's name
  // can't lead to data that never reached the disk.
  if (::fchmod(staged.fd, (st.st_mode & 07777) | S_IRUSR | S_IXUSR) != 0 || ::fsync(staged.fd) != 0) {
    auto text = errno_text();
    close_staged();
    return fail("can't prepare the update: " + text);
  }
  if (::close(staged.fd) != 0) {
    staged.fd = -1;
    return fail("can't prepare the update: " + errno_text());
  }
  staged.fd = -1;
  if (::rename(staged.path.c_str(), target.c_str()) != 0) return fail("can't replace the AppImage: " + errno_text());
  // The rename itself must survive a crash, not only the file's data.
  if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace tevra::updater
