#pragma once
// Unpacking a downloaded bundle archive into its build folder, and deciding whether a build
// folder on disk may be served.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bundle/manifest.h"
#include "bundle/state.h"
#include "util/result.h"

namespace tevra::bundle {

struct StagedBuild {
  std::string version;
  std::uint64_t build = 0;
  std::uint32_t min_native_api = 0;
};

// A relative "/"-separated path with no empty, "." or ".." segment, no backslash and no NUL.
[[nodiscard]] bool is_safe_entry_name(std::string_view name);

// Inspects ota_root/<build> (reads only). `key` is the channel's verification key; none fails
// the signature check.
[[nodiscard]] std::variant<StagedBuild, BundleVerdict> verify_staged_build(const std::filesystem::path& ota_root,
                                                                           std::uint64_t build, Channel channel,
                                                                           const std::optional<PublicKey>& key);

// The per-file part of the verification; none when every listed file is in place.
[[nodiscard]] std::optional<BundleVerdict> check_site_files(const std::vector<BundleFile>& files,
                                                            const std::filesystem::path& site);

struct InstallInput {
  std::filesystem::path ota_root;
  Manifest manifest;
  std::string manifest_text;
  std::string signature_text;
  std::string_view archive;
  Channel channel = Channel::Production;
  std::optional<PublicKey> key;
};

// Unpacks into "<build>.partial", writes the manifest, its signature and "complete.json", renames
// the folder to "<build>" and verifies it. Entries with absolute paths, "..", drive prefixes or
// links are refused. Errors: "installing build N failed: …" or "installed build N doesn't inspect: …".
[[nodiscard]] Status install_bundle_zip(const InstallInput& input);

}  // namespace tevra::bundle
