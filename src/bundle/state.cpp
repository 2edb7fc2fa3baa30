/*
 * Turns the bundle state and the set of bad builds into JSON and back, and keeps both as files
 * beside the numbered build folders. Loading runs from load_json_file through read_whole_file to a
 * strict parser, and a failure on the way ends in an empty default. Saving goes through
 * replace_file, which swaps in a finished temporary file; its errors travel back as a Status,
 * which save_bundle_state turns into a log line and false.
 */
#include "bundle/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "util/json.h"
#include "util/json_read.h"
#include "util/log.h"

namespace tevra::bundle {

namespace fs = std::filesystem;

std::string_view channel_name(Channel channel) {
  return channel == Channel::Staging ? "staging" : "production";
}

std::string_view verdict_name(BundleVerdict verdict) {
  // Without a default case, a compiler can warn about a new verdict that has no name here; the
  // return after the switch covers values outside the enum.
  switch (verdict) {
    case BundleVerdict::Missing: return "Missing";
    case BundleVerdict::ManifestInvalid: return "ManifestInvalid";
    case BundleVerdict::SignatureInvalid: return "SignatureInvalid";
    case BundleVerdict::WrongChannel: return "WrongChannel";
    case BundleVerdict::BuildMismatch: return "BuildMismatch";
    case BundleVerdict::ExtractionIncomplete: return "ExtractionIncomplete";
    case BundleVerdict::FilesMissing: return "FilesMissing";
    case BundleVerdict::NotNewer: return "NotNewer";
    case BundleVerdict::NeedsNewerNative: return "NeedsNewerNative";
    case BundleVerdict::MarkedBad: return "MarkedBad";
    case BundleVerdict::Unacknowledged: return "Unacknowledged";
  }
  return "Unknown";
}

// Only builds the path and does not check that it exists: build 7 gives "7/site" under the root.
// With no served build, the folder stays unset and the number 0.
SiteRoot site_root_for(const fs::path& ota_root, std::optional<std::uint64_t> served) {
  SiteRoot root;
  if (served) {
    root.site_dir = ota_root / std::to_string(*served) / "site";
    root.build = *served;
  }
  return root;
}

namespace {

Json opt_build(const std::optional<std::uint64_t>& b) { return b ? Json(*b) : Json(nullptr); }

// A missing field and an explicit null both mean "no build"; a value that is not a valid number is
// an error, not an empty result.
Result<std::optional<std::uint64_t>> read_opt_build(const Json& object, std::string_view key) {
  if (has_duplicate_key(object, key)) return fail("duplicate field `" + std::string(key) + "`");
  auto it = object.find(std::string(key));
  if (it == object.end() || it->is_null()) return std::optional<std::uint64_t>{};
  auto v = read_u64(*it);
  if (!v) return fail(v.error());
  return std::optional<std::uint64_t>(*v);
}

Result<BuildSet> read_build_list(const Json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  BuildSet out;
  // Repeated numbers merge silently: [5,3,5] gives the set {3,5}.
  for (const auto& e : v) out.insert(TRY(read_u64(e)));
  return out;
}

}  // namespace

std::string bundle_state_json(const BundleState& s) {
  Json j = Json::object();
  // An absent build is written as null, which read_opt_build reads back as empty.
  j["active"] = opt_build(s.active);
  j["previous"] = opt_build(s.previous);
  j["pending"] = opt_build(s.pending);
  Json acked = Json::array();
  for (auto b : s.acked) acked.push_back(b);
  j["acked"] = std::move(acked);
  j["unackedLaunches"] = s.unacked_launches;
  return json_text(j);
}

std::string bad_builds_json(const BuildSet& bad) {
  Json j = Json::array();
  for (auto b : bad) j.push_back(b);
  return json_text(j);
}

// Missing keys keep their defaults, so "{}" parses to an empty state, and unknown keys are not
// looked at.
Result<BundleState> parse_bundle_state(std::string_view text) {
  Json j = TRY(parse_json(text));
  if (!j.is_object()) return fail(invalid_type(j, "struct BundleState"));
  BundleState s;
  s.active = TRY(read_opt_build(j, "active"));
  s.previous = TRY(read_opt_build(j, "previous"));
  s.pending = TRY(read_opt_build(j, "pending"));
  // read_opt_build makes this check for its own keys; these two are read directly, so it is made
  // here.
  for (std::string_view key : {"acked", "unackedLaunches"}) {
    if (has_duplicate_key(j, key)) return fail("duplicate field `" + std::string(key) + "`");
  }
  if (auto it = j.find("acked"); it != j.end()) s.acked = TRY(read_build_list(*it));
  if (auto it = j.find("unackedLaunches"); it != j.end()) s.unacked_launches = TRY(read_u32(*it));
  return s;
}

Result<BuildSet> parse_bad_builds(std::string_view text) {
  Json j = TRY(parse_json(text));
  return read_build_list(j);
}

// The descriptor is closed by hand on each path after the open, so a new early return must close
// it as well.
Result<std::string> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    // The error is saved before close, which may overwrite errno. A directory passes open and
    // fstat, so its error is supplied here; st starts zeroed, so a failed fstat falls through to
    // errno.
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return fail(std::strerror(err));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before it delivered data, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(std::strerror(err));
    }
    // A short read is not the end; only 0 is.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// On POSIX the rename replaces the target in one step, so a reader opens either the old file or
// the finished new one. The temporary file lies beside the target because a rename can't cross
// file systems. Its name is fixed, so two calls for the same path must not overlap.
Status replace_file(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail(std::string(std::strerror(errno)) + ": " + tmp.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Brings out errors of buffered writes while they can still be checked; the destructor would
    // swallow them. The end of the block closes the file before the rename.
    out.flush();
    if (!out) return fail("writing " + tmp.string() + " failed");
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return fail(ec.message() + ": " + path.string());
  return {};
}

namespace {

// Missing: nullopt silently; unreadable: logged, nullopt; corrupt: logged, moved aside, nullopt.
template <class T, class Parse>
std::optional<T> load_json_file(const fs::path& path, Parse parse) {
  std::error_code ec;
  // A missing file is reported through `ec` as well as through its type.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::nullopt;
  auto text = read_whole_file(path);
  if (!text) {
    log_line("bundle", "reading " + path.string() + " failed: " + text.error());
    return std::nullopt;
  }
  auto parsed = parse(*text);
  if (!parsed) {
    log_line("bundle", path.string() + " is corrupt (" + parsed.error() + "); moved aside");
    // The next load then finds no file and starts from the default without a log line. An earlier
    // ".corrupt" file is replaced, and a failed rename is ignored.
    fs::rename(path, fs::path(path.string() + ".corrupt"), ec);
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace

BundleState load_bundle_state_file(const fs::path& ota_root) {
  return load_json_file<BundleState>(ota_root / kStateFileName, parse_bundle_state).value_or(BundleState{});
}

BuildSet load_bad_builds_file(const fs::path& ota_root) {
  return load_json_file<BuildSet>(ota_root / kBadBuildsFileName, parse_bad_builds).value_or(BuildSet{});
}

Status write_bundle_state(const fs::path& dir, const BundleState& state) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message() + ": " + dir.string());
  return replace_file(dir / kStateFileName, bundle_state_json(state));
}

bool save_bundle_state(const fs::path& dir, const BundleState& state, const BuildSet& bad) {
  auto run = [&]() -> Status {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message() + ": " + dir.string());
    // The bad list goes first: if the state can't be written after it, the bad build is still
    // recorded. In the other order, a failure between the two could let that build be accepted
    // again.
    TRY(replace_file(dir / kBadBuildsFileName, bad_builds_json(bad)));
    return write_bundle_state(dir, state);
  };
  if (auto r = run(); !r) {
    log_line("bundle", "saving the bundle state failed: " + r.error());
    return false;
  }
  return true;
}

std::vector<std::uint64_t> list_build_folders(const fs::path& ota_root) {
  std::vector<std::uint64_t> out;
  std::error_code ec;
  fs::directory_iterator it(ota_root, ec);
  if (ec) return out;
  // The error_code form of increment reports a failure without throwing, and the builds found so
  // far are returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    std::string_view digits = name;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // "+12" counts as 12, while "+" alone and "++12" are skipped.
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') continue;
    std::uint64_t value = 0;
    auto [ptr, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole name must be a number that fits: "12.tmp" stops at the dot and is skipped, as is a
    // value beyond 64 bits.
    if (err != std::errc() || ptr != digits.data() + digits.size()) continue;
    out.push_back(value);
  }
  return out;
}

}  // namespace tevra::bundle
