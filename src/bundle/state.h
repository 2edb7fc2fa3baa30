#pragma once
// The persisted web-bundle state of one channel: "state.json", "bad-builds.json", the build
// folders beside them, and the served site folder of a build.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tevra::bundle {

inline constexpr std::uint32_t NATIVE_API_LEVEL = 9;
inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kBadBuildsFileName = "bad-builds.json";

enum class Channel { Staging, Production };
[[nodiscard]] std::string_view channel_name(Channel channel);

using BuildSet = std::set<std::uint64_t>;

struct BundleState {
  std::optional<std::uint64_t> active;
  std::optional<std::uint64_t> previous;
  std::optional<std::uint64_t> pending;
  BuildSet acked;
  std::uint32_t unacked_launches = 0;
  bool operator==(const BundleState&) const = default;
};

// Why a build folder is not served; `verdict_name` is what the log lines print.
enum class BundleVerdict : std::uint8_t {
  Missing,
  ManifestInvalid,
  SignatureInvalid,
  WrongChannel,
  BuildMismatch,
  ExtractionIncomplete,
  FilesMissing,
  NotNewer,
  NeedsNewerNative,
  MarkedBad,
  Unacknowledged,
};
[[nodiscard]] std::string_view verdict_name(BundleVerdict verdict);

// A served site folder: none stands for the built-in UI.
struct SiteRoot {
  std::optional<std::filesystem::path> site_dir;
  std::uint64_t build = 0;
  bool operator==(const SiteRoot&) const = default;
};
[[nodiscard]] SiteRoot site_root_for(const std::filesystem::path& ota_root, std::optional<std::uint64_t> served);

// Compact JSON with the keys in their fixed order.
[[nodiscard]] std::string bundle_state_json(const BundleState& state);
[[nodiscard]] std::string bad_builds_json(const BuildSet& bad);
// Strict readers: a wrong type, a repeated key or trailing text is an error (the parser's message).
[[nodiscard]] Result<BundleState> parse_bundle_state(std::string_view text);
[[nodiscard]] Result<BuildSet> parse_bad_builds(std::string_view text);

// Reads one of the two files: a missing file gives the default silently, an unreadable one is
// logged, a corrupt one is logged and moved aside to "<name>.corrupt".
[[nodiscard]] BundleState load_bundle_state_file(const std::filesystem::path& ota_root);
[[nodiscard]] BuildSet load_bad_builds_file(const std::filesystem::path& ota_root);

// Writes "state.json" through "state.json.tmp" and a rename.
[[nodiscard]] Status write_bundle_state(const std::filesystem::path& dir, const BundleState& state);
// Writes "bad-builds.json", then "state.json"; a failure is logged and answers false.
[[nodiscard]] bool save_bundle_state(const std::filesystem::path& dir, const BundleState& state, const BuildSet& bad);

// Entries of the OTA root whose names are decimal build numbers (a leading "+" accepted).
[[nodiscard]] std::vector<std::uint64_t> list_build_folders(const std::filesystem::path& ota_root);

// Writes `bytes` to "<path>.tmp" and renames it over `path`.
[[nodiscard]] Status replace_file(const std::filesystem::path& path, std::string_view bytes);
// Reads a whole file; the error text is the system's.
[[nodiscard]] Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tevra::bundle
