/*
 * Maps a page path to a file in a site folder or to a built-in asset, and reads the file.
 * resolve_page_asset checks the path's segments, copies the served sites under the host's lock,
 * lets resolve_bundle_path choose and tests containment before it opens the file. A site without a
 * folder stands for the built-in UI, so a lookup in it ends in a BuiltIn answer or a miss.
 */
#include "bundle/resolver.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "bundle/host.h"
#include "util/log.h"

namespace tevra::bundle {

namespace fs = std::filesystem;

namespace {

// A path with one of these extensions names a real file, so a miss is not answered with
// index.html. Entries must be lower case, because the extension is lowered before the search.
constexpr std::array<std::string_view, 32> kServedExtensions = {
    "js",  "mjs", "cjs", "css",  "map",  "json", "webmanifest", "html", "htm",  "txt",   "xml",
    "ico", "png", "jpg", "jpeg", "gif",  "webp", "avif",        "svg",  "woff", "woff2", "ttf",
    "otf", "eot", "wasm", "mp3", "mp4",  "webm", "wav",         "ogg",  "pdf",  "md"};

// Only the last segment counts, and a leading dot starts no extension: "v1.2/settings" and ".js"
// give false, "a/APP.JS" gives true.
bool has_served_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kServedExtensions.begin(), kServedExtensions.end(), ext) != kServedExtensions.end();
}

std::optional<BundleResolution> find_site_file(std::string_view p, const std::set<std::string>& known,
                                               const std::optional<fs::path>& folder) {
  if (folder) {
    fs::path f = *folder;
    std::size_t i = 0;
    while (i <= p.size()) {
      std::size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      // No segment can begin with "/", which would make the operator discard the folder.
      f /= std::string(p.substr(i, j - i));
      i = j + 1;
    }
    std::error_code ec;
    auto st = fs::status(f, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
    return BundleResolution{BundleResolution::Kind::File, f, {}};
  }
  // An empty set lets each path through, and a miss then shows only when the caller looks the
  // asset up.
  if (!known.empty() && !known.contains(std::string(p))) return std::nullopt;
  return BundleResolution{BundleResolution::Kind::BuiltIn, {}, std::string(p)};
}

// Whether `file` lies inside `folder`, both lexically and once links are resolved.
bool contained(const fs::path& file, const fs::path& folder) {
  // Compares whole path components, so "/ota/7" is not taken for a prefix of "/ota/70/site".
  auto starts_with = [](const fs::path& a, const fs::path& prefix) {
    auto [pe, ae] = std::mismatch(prefix.begin(), prefix.end(), a.begin(), a.end());
    return pe == prefix.end();
  };
  if (!starts_with(file, folder)) return false;
  std::error_code ec1, ec2;
  fs::path cf = fs::canonical(file, ec1);
  fs::path cd = fs::canonical(folder, ec2);
  // canonical fails when a path does not exist or can't be resolved, and that counts as outside.
  if (ec1 || ec2) return false;
  return starts_with(cf, cd);
}

}  // namespace

// Tries the current site first. A missing "settings/profile" has no listed extension and becomes
// index.html, while a missing "assets/app.js" is looked for in the previous site. The recursion
// runs once at most, since "index.html" has a listed extension, and index.html itself is not taken
// from the previous site.
BundleResolution resolve_bundle_path(const SiteRoot& current, const std::optional<SiteRoot>& previous,
                                     std::string_view p, const std::set<std::string>& known) {
  if (auto r = find_site_file(p, known, current.site_dir)) return *r;
  if (!has_served_extension(p)) {
    if (p == "index.html") return {};
    return resolve_bundle_path(current, previous, "index.html", known);
  }
  if (p == "index.html") return {};
  if (previous) {
    if (auto r = find_site_file(p, known, previous->site_dir)) return *r;
  }
  return {};
}

namespace {

// The page path rules: "/"-separated, no empty, "." or ".." segment, no "\\", NUL or ":".
bool clean_page_path(std::string_view p) {
  // The length 3 is spelled out because a view made from the bare literal would end at the NUL and
  // leave it out of the set.
  if (p.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  std::size_t i = 0;
  // With "<=", a trailing slash yields one last empty segment, so "a/" is rejected.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

PageAsset resolve_page_asset(BundleHost& host, std::string_view path) {
  if (path.empty()) path = "index.html";
  if (!clean_page_path(path)) return {};
  const BundleSetup& setup = host.setup();
  SiteRoot current;
  std::optional<SiteRoot> previous;
  {
    // Both roots are copied under one lock so that they match each other, and the mutex is free
    // again before the file work.
    std::lock_guard lock(host.serving_mutex());
    current = host.serving_locked().current_site;
    previous = host.serving_locked().previous_site;
  }
  BundleResolution r = resolve_bundle_path(current, previous, path, setup.known_assets);
  PageAsset out;
  if (r.kind == BundleResolution::Kind::NotFound) return out;
  if (r.kind == BundleResolution::Kind::BuiltIn) {
    out.kind = PageAsset::Kind::BuiltIn;
    out.builtin_path = std::move(r.builtin_path);
    return out;
  }
  // The resolution does not say which site matched, so the file may lie in either folder.
  bool inside = current.site_dir && contained(r.file, *current.site_dir);
  if (!inside && previous && previous->site_dir) inside = contained(r.file, *previous->site_dir);
  if (!inside) {
    log_line("bundle", "refused " + r.file.string() + ": it leaves the bundle");
    return out;
  }
  std::ifstream in(r.file, std::ios::binary);
  if (in) out.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A failed open sets the fail bit without the end-of-file bit and lands here. An empty file
  // leaves the stream good and is a File with no bytes.
  if (!in && !in.eof()) {
    log_line("bundle", "reading " + r.file.string() + " failed: " + std::error_code(errno, std::generic_category()).message());
    out.kind = PageAsset::Kind::ReadFailed;
    out.bytes.clear();
    return out;
  }
  out.kind = PageAsset::Kind::File;
  out.file = std::move(r.file);
  return out;
}

}  // namespace tevra::bundle
