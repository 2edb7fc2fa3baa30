#pragma once
// The bundle side of page serving: which file answers a page path, from the served build's site
// folder, the previous build's site folder, or the built-in assets.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/state.h"

namespace tevra::bundle {

class BundleHost;

struct BundleResolution {
  enum class Kind { File, BuiltIn, NotFound };
  Kind kind = Kind::NotFound;
  std::filesystem::path file;  // File
  std::string builtin_path;    // BuiltIn: look this path up in the built-in assets
};

// `path` is decoded and checked (no empty, "." or ".." segment, no "\", NUL or ":"), without a
// leading "/"; a missing file without a listed extension resolves to "index.html".
[[nodiscard]] BundleResolution resolve_bundle_path(const SiteRoot& current, const std::optional<SiteRoot>& previous,
                                                   std::string_view path, const std::set<std::string>& known_assets);

struct PageAsset {
  enum class Kind { File, BuiltIn, NotFound, ReadFailed };
  Kind kind = Kind::NotFound;
  std::filesystem::path file;       // File: the file that was read
  std::vector<std::uint8_t> bytes;  // File: its content
  std::string builtin_path;         // BuiltIn: the caller answers from the built-in assets
};

// Resolves a page path against the host's served sites (running the host's set-up when needed)
// and reads a site file whole. A file whose resolved location leaves every site folder (through a
// link) is NotFound with a "refused" log line; a file that can't be read is ReadFailed (500).
[[nodiscard]] PageAsset resolve_page_asset(BundleHost& host, std::string_view path);

}  // namespace tevra::bundle
