/*
 * Takes an update from the feed to the replaced AppImage. check asks the endpoints in order and
 * stores a newer release in pending_ under a fresh rid; download fetches that release into a
 * staged file, verifies it and records its path; install takes the entry out, verifies the file
 * once more and swaps it in. For one rid the calls must come in that order. mutex_ guards pending_
 * and next_rid_ and is not held during network transfers, while busy_ turns away a second download
 * or install instead of letting it wait.
 */
#include "context/updater/updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "context/updater/install.h"
#include "context/updater/signature.h"
#include "ipc/states.h"
#include "platform/app_handle.h"

namespace tevra::updater {
namespace {

constexpr std::size_t kMaxFeedBytes = 1024 * 1024;
constexpr int kMaxRedirects = 5;

std::string status_text(int status) { return std::to_string(status) + " " + http::reason_phrase(status); }

// Claims the flag for one scope without blocking. exchange returns the old value, so the guard
// that found false owns the flag, and a guard that found true must leave it set for its owner.
// Callers have to test owned() before going on.
class BusyGuard {
 public:
  explicit BusyGuard(std::atomic<bool>& flag) : flag_(flag), owned_(!flag.exchange(true)) {}
  ~BusyGuard() {
    if (owned_) flag_.store(false);
  }
  [[nodiscard]] bool owned() const { return owned_; }

 private:
  std::atomic<bool>& flag_;
  bool owned_;
};

// write may take just part of the data or be interrupted by a signal, so it is repeated until the
// view is empty.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(std::strerror(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Checks the staged file's bytes against the signature without copying them.
Status verify_file(const UpdateKey& key, const std::string& path, const std::string& signature) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::string("can't read the download: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto text = std::string(std::strerror(errno));
    ::close(fd);
    return fail("can't read the download: " + text);
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = nullptr;
  // mmap refuses a length of zero, so an empty file is passed on as a null pointer with size 0.
  if (size > 0) {
    map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      auto text = std::string(std::strerror(errno));
      ::close(fd);
      return fail("can't read the download: " + text);
    }
  }
  ::close(fd);
  auto verdict = verify_update_signature(key, std::string_view(static_cast<const char*>(map), size), signature);
  if (map != nullptr) ::munmap(map, size);
  if (!verdict) return fail("signature verification failed: " + verdict.error());
  return {};
}

Json event(const char* name, Json data = nullptr) {
  Json e = Json::object();
  e["event"] = name;
  if (!data.is_null()) e["data"] = std::move(data);
  return e;
}

}  // namespace

AppUpdater::AppUpdater(UpdaterSettings settings) : settings_(std::move(settings)) {}

AppUpdater::~AppUpdater() {
  for (auto& [rid, p] : pending_) {
    if (p.staged) ::unlink(p.staged->c_str());
  }
}

// The first endpoint with a usable answer decides, and later ones serve as fallback after a
// failure. If all fail, just the last error is reported.
Result<std::optional<Release>> AppUpdater::fetch_release() const {
  if (settings_.endpoints.empty()) return fail("no update endpoint is configured");
  const std::string platform = settings_.target + "-" + settings_.arch;
  std::string last_error;
  for (const auto& endpoint : settings_.endpoints) {
    http::Request req;
    req.url = fill_endpoint(endpoint, settings_);
    req.headers = settings_.headers;
    req.headers.emplace_back("Accept", "application/json");
    req.ca_file = settings_.ca_file;
    req.total_timeout = settings_.feed_timeout;
    req.max_response_bytes = kMaxFeedBytes;
    req.max_redirects = kMaxRedirects;
    auto answer = http::send(req);
    if (!answer) {
      last_error = answer.error();
      continue;
    }
    if (answer->status == 204) return std::optional<Release>();
    if (answer->status != 200) {
      last_error = "the update server answered " + status_text(answer->status);
      continue;
    }
    auto release = parse_release(answer->body, platform);
    if (release) return std::optional<Release>(std::move(*release));
    last_error = release.error();
  }
  return fail("could not read a release from the update endpoints: " + last_error);
}

Result<Json> AppUpdater::check() {
  // None: the feed answered "204 No Content".
  auto release = TRY(fetch_release());
  if (!release) return Json(nullptr);
  auto current = context::parse_semver(settings_.current_version);
  if (!current) return fail("the running version `" + settings_.current_version + "` is not a semantic version");
  // Equal versions are not offered either. With 2.0.0 running, 2.0.0-beta.1 sorts lower and
  // 2.0.0+5 compares equal, so both give null.
  if (context::compare_semver(release->version, *current) <= 0) return Json(nullptr);

  Json meta = Json::object();
  std::lock_guard lock(mutex_);
  // Each offer gets a new rid, even for a version offered before, so entries from earlier checks
  // are not overwritten.
  const std::uint64_t rid = next_rid_++;
  meta["rid"] = rid;
  meta["currentVersion"] = settings_.current_version;
  meta["version"] = release->version_text;
  meta["date"] = release->pub_date ? Json(*release->pub_date) : Json(nullptr);
  meta["body"] = release->notes ? Json(*release->notes) : Json(nullptr);
  meta["rawJson"] = release->raw;
  pending_.emplace(rid, Pending{std::move(*release), std::nullopt});
  return meta;
}

Status AppUpdater::download(std::uint64_t rid, const ProgressSink& progress) {
  BusyGuard busy(busy_);
  if (!busy.owned()) return fail("an update is already being downloaded or installed");
  Release release;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(rid);
    if (it == pending_.end()) return fail("no update with id " + std::to_string(rid) + "; check for updates first");
    release = it->second.release;
  }
  // The form, the target and the key are checked before the request, so that a problem with one of
  // them fails without a transfer.
  TRY(check_installable_form(release.url));
  const auto target = TRY(running_appimage(settings_));
  const auto key = TRY(parse_update_key(settings_.pubkey));
  auto staged = TRY(create_staged_file(target));
  // Stays false on every early return below, so Cleanup removes the partial or unverified file; it
  // becomes true once pending_ holds the path. The descriptor is closed in both cases.
  bool keep = false;
  struct Cleanup {
    StagedFile& file;
    bool& keep;
    ~Cleanup() {
      if (file.fd >= 0) ::close(file.fd);
      if (!keep) ::unlink(file.path.c_str());
    }
  } cleanup{staged, keep};

  http::Request req;
  req.url = release.url;
  req.headers = settings_.headers;
  req.ca_file = settings_.ca_file;
  req.total_timeout = settings_.download_timeout;
  req.max_response_bytes = settings_.max_download_bytes;
  req.max_redirects = kMaxRedirects;
  std::string write_error;
  int refused_status = 0;
  bool started = false;
  auto start = [&](const http::Response& head) {
    started = true;
    Json length = nullptr;
    if (auto cl = head.header("content-length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
      // The whole header must be a number that fits 64 bits; otherwise contentLength is null. It
      // is reported to the page and doesn't limit the transfer.
      if (ec == std::errc() && end == cl->data() + cl->size()) length = n;
    }
    if (progress) progress(event("Started", Json{{"contentLength", length}}));
  };
  req.on_body_chunk = [&](const http::Response& head, std::string_view chunk) {
    if (head.status != 200) {
      refused_status = head.status;
      return false;
    }
    if (!started) start(head);
    if (auto w = write_all(staged.fd, chunk); !w) {
      write_error = w.error();
      return false;
    }
    if (progress) progress(event("Progress", Json{{"chunkLength", chunk.size()}}));
    return true;
  };
  auto answer = http::send(req);
  // Causes recorded by the callback are looked at before send's own result, so the error names the
  // failed write or the refused status.
  if (!write_error.empty()) return fail("can't write the download: " + write_error);
  if (refused_status != 0) return fail("download failed: the server answered " + status_text(refused_status));
  if (!answer) {
    if (answer.error() == "response larger than the limit") {
      return fail("download failed: larger than the limit of " + std::to_string(settings_.max_download_bytes) +
                  " bytes");
    }
    return fail("download failed: " + answer.error());
  }
  if (answer->status != 200) return fail("download failed: the server answered " + status_text(answer->status));
  // With an empty body no chunk has sent Started, so it is sent here to keep the event order.
  if (!started) start(*answer);
  // Finished marks the end of the transfer only; the signature check follows and can still fail
  // the call.
  if (progress) progress(event("Finished"));

  TRY(verify_file(key, staged.path.string(), release.signature));
  std::lock_guard lock(mutex_);
  auto it = pending_.find(rid);
  if (it == pending_.end()) return fail("no update with id " + std::to_string(rid) + "; check for updates first");
  if (it->second.staged) ::unlink(it->second.staged->c_str());
  it->second.staged = staged.path.string();
  keep = true;
  return {};
}

Status AppUpdater::install(std::uint64_t rid) {
  BusyGuard busy(busy_);
  if (!busy.owned()) return fail("an update is already being downloaded or installed");
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(rid);
    if (it == pending_.end()) return fail("no update with id " + std::to_string(rid) + "; check for updates first");
    // This refusal leaves the entry in place, so download can still be run for the rid. Once the
    // entry is erased, a failure uses it up, and the page needs a new check and download.
    if (!it->second.staged) return fail("the update " + it->second.release.version_text + " is not downloaded yet");
    pending = it->second;
    // From here the staged file is this call's: installed, or removed.
    pending_.erase(it);
  }
  const std::string path = *pending.staged;
  // The message is built before drop runs, so unlink can't change the errno it was made from.
  auto drop = [&path](std::string error) -> Status {
    ::unlink(path.c_str());
    return fail(std::move(error));
  };
  auto target = running_appimage(settings_);
  if (!target) return drop(target.error());
  auto key = parse_update_key(settings_.pubkey);
  if (!key) return drop(key.error());
  // Checked again right before the switch: the staged file sat on disk since the download.
  if (auto ok = verify_file(*key, path, pending.release.signature); !ok) return drop(ok.error());
  StagedFile staged{path, ::open(path.c_str(), O_RDWR | O_CLOEXEC)};
  if (staged.fd < 0) return drop(std::string("can't read the download: ") + std::strerror(errno));
  // A failure here means the rename didn't happen, so path still names the staged file and drop
  // can't remove the installed one.
  if (auto replaced = replace_file(staged, *target); !replaced) return drop(replaced.error());
  return {};
}

// Must run before the page's first updater command, which finds the AppUpdater through
// app.states().
Status register_app_updater(AppHandle& app, const std::string& install_id) {
  // A line break would end the header early and let the rest of the id form further headers.
  if (install_id.find_first_of("\r\n") != std::string::npos || install_id.empty()) {
    return fail("invalid header value for Tevra-Install-Id");
  }
  auto settings = default_updater_settings();
  settings.headers.emplace_back("Tevra-Install-Id", install_id);
  app.states().manage(std::make_shared<AppUpdater>(std::move(settings)));
  return {};
}

}  // namespace tevra::updater
