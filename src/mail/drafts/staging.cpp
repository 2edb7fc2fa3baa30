#include "mail/drafts/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "util/ids.h"
#include "util/text.h"

namespace tevra {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::system_category().message(err), err); }
std::string os_error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// Closes a descriptor at scope end.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports a failure of the close itself (a delayed write error).
  Status close_checked() {
    const int f = std::exchange(fd, -1);
    if (f >= 0 && ::close(f) != 0) return fail(os_error_text(errno));
    return {};
  }
};

// Canonical lower-case hyphenated UUID text, nothing else: no braces, no upper case, no dots or
// separators can pass, so the id always names an entry directly inside the staging folder.
bool is_canonical_uuid_text(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Creates the staging folder (and its parents) private to the user; a link in its place is refused
// so staged files cannot land outside the mail folder.
Result<fs::path> ensure_staging_folder(const fs::path& mail_root) {
  const fs::path folder = staging_folder(mail_root);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(os_error_text(ec));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return fail(os_error_text(errno));
  return folder;
}

Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Writes a new staged file: a private temporary file in the staging folder, filled by `fill`,
// flushed, then renamed to the id, so no reader ever sees a half-written attachment under its id.
template <class Fill>
Result<std::string> write_staged(const fs::path& folder, Fill&& fill) {
  const std::string id = new_id();
  // Never a valid id (leading dot, longer than 36), so a leftover cannot be named by a draft.
  const fs::path temp = folder / (".incoming-" + id);
  Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.fd < 0) return fail(os_error_text(errno));
  auto written = [&]() -> Status {
    TRY(fill(out.fd));
    if (::fsync(out.fd) != 0) return fail(os_error_text(errno));
    TRY(out.close_checked());
    if (::rename(temp.c_str(), (folder / id).c_str()) != 0) return fail(os_error_text(errno));
    return {};
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return fail(written.error());
  }
  return id;
}

// Copies at most kStagedAttachmentMaxBytes + 1 bytes, so a file that grew after it was measured
// is still refused instead of filling the disk.
Status copy_bounded(int in, int out) {
  std::vector<std::uint8_t> buffer(1 << 20);
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return {};
    total += static_cast<std::uint64_t>(n);
    if (total > kStagedAttachmentMaxBytes) return fail(kAttachmentTooLarge);
    TRY(write_all(out, buffer.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace

Json staged_attachment_json(const StagedAttachment& staged) {
  Json out = Json::object();
  out["id"] = staged.id;
  out["filename"] = staged.filename;
  out["size"] = staged.size;
  return out;
}

fs::path staging_folder(const fs::path& mail_root) { return mail_root / kStagingFolderName; }

Result<fs::path> staged_attachment_path(const fs::path& mail_root, std::string_view id) {
  if (!is_canonical_uuid_text(id)) return fail(kInvalidAttachment);
  const fs::path folder = staging_folder(mail_root);
  const fs::path file = folder / std::string(id);
  std::error_code ec;
  // The entry itself, links not followed: a link (even to a file inside) and anything but a
  // regular file are refused.
  const auto status = fs::symlink_status(file, ec);
  if (ec || status.type() != fs::file_type::regular) return fail(kInvalidAttachment);
  const fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) return fail(kInvalidAttachment);
  const fs::path canonical_file = fs::canonical(file, ec);
  if (ec) return fail(kInvalidAttachment);
  if (!canonical_file.has_parent_path() || canonical_file.parent_path() != canonical_folder) {
    return fail(kInvalidAttachment);
  }
  return canonical_file;
}

Result<std::string> stage_attachment_bytes(const fs::path& mail_root, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kStagedAttachmentMaxBytes) return fail(kAttachmentTooLarge);
  const fs::path folder = TRY(ensure_staging_folder(mail_root));
  return write_staged(folder, [&](int fd) { return write_all(fd, bytes.data(), bytes.size()); });
}

Result<StagedAttachment> stage_attachment_file(const fs::path& mail_root, const fs::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(kAttachmentNotAFile);
  if (static_cast<std::uint64_t>(st.st_size) > kStagedAttachmentMaxBytes) return fail(kAttachmentTooLarge);
  const fs::path folder = TRY(ensure_staging_folder(mail_root));
  // O_NONBLOCK: should the path have become a FIFO since the check, the open must not hang.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0) return fail(os_error_text(errno));
  if (::fstat(in.fd, &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(kAttachmentNotAFile);
  const std::string id = TRY(write_staged(folder, [&](int out) { return copy_bounded(in.fd, out); }));
  auto resolved = staged_attachment_path(mail_root, id);
  if (!resolved) return fail(kInvalidAttachment);
  std::error_code ec;
  const auto size = fs::file_size(*resolved, ec);
  if (ec) return fail(os_error_text(ec));
  return StagedAttachment{id, attachment_display_name(source), size};
}

Status unstage_attachment(const fs::path& mail_root, std::string_view id) {
  const fs::path path = TRY(staged_attachment_path(mail_root, id));
  if (::unlink(path.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

Result<std::string> read_staged_attachment(const fs::path& mail_root, std::string_view id) {
  const fs::path path = TRY(staged_attachment_path(mail_root, id));
  // The entry was checked above; O_NOFOLLOW keeps a link swapped in since then from being read.
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.fd < 0) return fail(kInvalidAttachment);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(kInvalidAttachment);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 1 << 16> buffer{};
  while (true) {
    const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

std::string attachment_display_name(const fs::path& source) {
  const std::string name = source.filename().native();
  if (name.empty() || name == "." || name == "..") return "attachment";
  return utf8_lossy(name);
}

}  // namespace tevra
