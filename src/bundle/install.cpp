/*
 * Turns a downloaded archive into a numbered build folder and decides whether such a folder may be
 * served. Installing unpacks into a staging folder, writes the manifest, signature and completion
 * record beside the site, renames the result into place and then runs the public folder check on
 * it. The completion record ties the two halves together: unpacking lists the files with the bytes
 * written, and the check compares that list with the disk. The staging path depends only on the
 * build number, so two installs of one build must not overlap.
 */
#include "bundle/install.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>

namespace tevra::bundle {

namespace fs = std::filesystem;

// A leading, doubled or trailing slash shows up as an empty segment: "a//b" yields "a", then "",
// and fails. "a/" fails the same way, so a folder entry must lose its final slash before it is
// tested here.
bool is_safe_entry_name(std::string_view name) {
  if (name.empty()) return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  std::size_t i = 0;
  while (true) {
    std::size_t j = name.find('/', i);
    std::string_view seg = name.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

namespace {

// For "a/b", i goes 0, 2, 4 and the loop stops past the size of 3. The name must already have
// passed is_safe_entry_name, since a ".." segment would be appended as it stands.
fs::path join_segments(fs::path base, std::string_view rel) {
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    base /= std::string(rel.substr(i, j - i));
    i = j + 1;
  }
  return base;
}

}  // namespace

std::optional<BundleVerdict> check_site_files(const std::vector<BundleFile>& files, const fs::path& site) {
  bool has_index = std::any_of(files.begin(), files.end(), [](const BundleFile& f) { return f.path == "index.html"; });
  if (!has_index) return BundleVerdict::ExtractionIncomplete;
  for (const auto& f : files) {
    // The paths come from complete.json on disk, so the whole list is tested before the first one
    // is joined to the site folder.
    if (!is_safe_entry_name(f.path)) return BundleVerdict::ExtractionIncomplete;
  }
  for (const auto& f : files) {
    struct stat st {};
    const fs::path p = join_segments(site, f.path);
    // lstat doesn't follow a link in the last component, so a link standing where a file was
    // unpacked counts as missing even if its target has the right size.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != f.size) {
      return BundleVerdict::FilesMissing;
    }
  }
  return std::nullopt;
}

// The order of the checks picks the verdict reported. The manifest's channel and build are
// compared only after the signature over its exact bytes holds.
std::variant<StagedBuild, BundleVerdict> verify_staged_build(const fs::path& ota_root, std::uint64_t build,
                                                             Channel channel, const std::optional<PublicKey>& key) {
  const fs::path dir = ota_root / std::to_string(build);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return BundleVerdict::Missing;
  auto manifest_text = read_whole_file(dir / "manifest.json");
  if (!manifest_text) return BundleVerdict::ManifestInvalid;
  auto manifest = parse_bundle_manifest(*manifest_text);
  if (!manifest) return BundleVerdict::ManifestInvalid;
  // An unreadable signature file becomes an empty text, which can't decode to a signature, so it
  // ends as SignatureInvalid.
  std::string sig = read_whole_file(dir / "manifest.sig").value_or(std::string());
  if (!key || !verify_signature(*key, *manifest_text, sig)) return BundleVerdict::SignatureInvalid;
  if (manifest->channel != channel_name(channel)) return BundleVerdict::WrongChannel;
  // A validly signed manifest in the wrong folder stops here: one for build 7 found under "8" is a
  // mismatch.
  if (manifest->build != build) return BundleVerdict::BuildMismatch;
  auto record_text = read_whole_file(dir / "complete.json");
  if (!record_text) return BundleVerdict::ExtractionIncomplete;
  auto record = parse_completion_record(*record_text);
  if (!record || record->build != build) return BundleVerdict::ExtractionIncomplete;
  if (auto v = check_site_files(record->files, dir / "site")) return *v;
  return StagedBuild{manifest->version, manifest->build, manifest->min_native_api};
}

namespace {

// A ZipError rendered for messages.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up don't turn negative and fall into the control-character
  // branch; UTF-8 names pass through unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}
std::string bad_zip() { return "BadZip"; }
std::string unsafe(std::string_view name) { return "UnsafeEntry(" + quoted(name) + ")"; }
std::string io(std::string_view text) { return "Io(" + quoted(text) + ")"; }

// Discarding closes the archive without writing changes back and releases the source it was opened
// from.
struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

struct Entry {
  std::string name;
  zip_uint64_t index;
  bool is_dir;
};

// Opens the archive held in memory; null when libzip can't read it. `src` is owned by the result
// when it opens, and freed here when it doesn't.
std::unique_ptr<zip_t, ZipClose> open_archive(std::string_view archive, int flags) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 leaves the buffer with the caller: libzip reads straight from `archive`, so those bytes
  // must outlive the returned handle.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  zip_error_fini(&zerr);
  if (!src) return nullptr;
  zip_error_init(&zerr);
  std::unique_ptr<zip_t, ZipClose> za(zip_open_from_source(src, flags, &zerr));
  zip_error_fini(&zerr);
  if (!za) zip_source_free(src);
  return za;
}

// The first pass: every entry's name and kind checked in archive order.
Result<std::vector<Entry>> read_entries(zip_t* za) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return fail(bad_zip());
  std::vector<Entry> entries;
  std::set<std::string> seen;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw = zip_get_name(za, i, 0);
    if (!raw) return fail(bad_zip());
    const std::string full = raw;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return fail(bad_zip());
    // Every mode with the link bits set is refused, not only the exact link type.
    const zip_uint32_t mode = attr >> 16;
    if (opsys == ZIP_OPSYS_UNIX && (mode & 0120000) == 0120000) return fail(unsafe(full));
    // A trailing backslash marks a folder too but isn't stripped, so such a name fails the safety
    // test below.
    bool is_dir = full.ends_with('/') || full.ends_with('\\');
    std::string name = full;
    if (is_dir && name.ends_with('/')) name.pop_back();
    if (name.find(':') != std::string::npos || !is_safe_entry_name(name)) return fail(unsafe(full));
    // Names are compared after the slash is dropped, so "a" and "a/" collide and the archive is
    // refused.
    if (!seen.insert(name).second) return fail(unsafe(full));
    entries.push_back({std::move(name), i, is_dir});
  }
  return entries;
}

Result<std::vector<BundleFile>> unpack(std::string_view archive, const fs::path& staging) {
  auto za = open_archive(archive, ZIP_RDONLY | ZIP_CHECKCONS);
  if (!za) {
    // The consistency check also refuses a name stored twice; such an archive is named by its
    // unsafe entry when it opens without the check.
    auto lax = open_archive(archive, ZIP_RDONLY);
    if (!lax) return fail(bad_zip());
    // Only the error matters here: an unsafe or repeated name returns from this line, and
    // otherwise BadZip follows.
    TRY(read_entries(lax.get()));
    return fail(bad_zip());
  }
  // The whole list passes before anything is written, so a bad last entry leaves no files behind.
  const std::vector<Entry> entries = TRY(read_entries(za.get()));
  const bool has_index =
      std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return !e.is_dir && e.name == "index.html"; });
  if (!has_index) return fail("NoEntrypoint");

  const fs::path site = staging / "site";
  std::error_code ec;
  fs::create_directory(site, ec);
  if (ec) return fail(io(ec.message()));
  std::vector<BundleFile> files;
  std::vector<char> buf(64 * 1024);
  for (const auto& e : entries) {
    const fs::path target = join_segments(site, e.name);
    if (e.is_dir) {
      fs::create_directories(target, ec);
      if (ec) return fail(io(ec.message()));
      continue;
    }
    // An archive may list a file without its folder or ahead of it, so the parent is made here;
    // one that exists is no error.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(io(ec.message()));
    std::unique_ptr<zip_file_t, FileClose> zf(zip_fopen_index(za.get(), e.index, 0));
    if (!zf) return fail(bad_zip());
    // O_NOFOLLOW-like safety: the folders were all made by this unpack, and names are checked.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) return fail(io(std::string("cannot create ") + e.name));
    std::uint64_t written = 0;
    while (true) {
      zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
      if (n < 0) return fail(io(zip_file_strerror(zf.get())));
      if (n == 0) break;
      out.write(buf.data(), n);
      if (!out) return fail(io(std::string("cannot write ") + e.name));
      // The record gets the bytes really unpacked, not the size the archive declares.
      written += static_cast<std::uint64_t>(n);
    }
    // Buffered bytes may fail to reach the file only at close, so the stream is tested again
    // before the file is recorded.
    out.close();
    if (!out) return fail(io(std::string("cannot write ") + e.name));
    files.push_back({e.name, written});
  }
  std::sort(files.begin(), files.end(), [](const BundleFile& a, const BundleFile& b) { return a.path < b.path; });
  return files;
}

Status write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(io("cannot create " + path.filename().string()));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return fail(io("cannot write " + path.filename().string()));
  return {};
}

// The build folder gets its final name only once all its parts are written, so a run cut short
// leaves at most a ".partial" folder, which the next attempt clears first.
Status stage(const InstallInput& in, const fs::path& staging, const fs::path& final_dir) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) return fail(io(ec.message()));
  fs::create_directories(staging, ec);
  if (ec) return fail(io(ec.message()));
  auto files = TRY(unpack(in.archive, staging));
  TRY(write_file(staging / "manifest.json", in.manifest_text));
  TRY(write_file(staging / "manifest.sig", in.signature_text));
  TRY(write_file(staging / "complete.json", completion_record_json({in.manifest.build, std::move(files)})));
  // A rename can't replace a folder that has content, so an older copy of this build goes first,
  // and only after staging has succeeded.
  fs::remove_all(final_dir, ec);
  if (ec) return fail(io(ec.message()));
  fs::rename(staging, final_dir, ec);
  if (ec) return fail(io(ec.message()));
  return {};
}

}  // namespace

// Build 7 is staged in "7.partial" and ends in "7". Clean-up errors are ignored so that the
// message keeps the first cause.
Status install_bundle_zip(const InstallInput& in) {
  const std::uint64_t n = in.manifest.build;
  const fs::path staging = in.ota_root / (std::to_string(n) + ".partial");
  const fs::path final_dir = in.ota_root / std::to_string(n);
  if (auto r = stage(in, staging, final_dir); !r) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return fail("installing build " + std::to_string(n) + " failed: " + r.error());
  }
  auto verdict = verify_staged_build(in.ota_root, n, in.channel, in.key);
  if (auto* v = std::get_if<BundleVerdict>(&verdict)) {
    std::error_code ignored;
    // A folder that fails its check is removed, so a later look at this build finds it missing.
    fs::remove_all(final_dir, ignored);
    return fail("installed build " + std::to_string(n) + " doesn't inspect: " + std::string(verdict_name(*v)));
  }
  return {};
}

}  // namespace tevra::bundle
