#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build metadata) with the
// precedence rules of semver 2.0: the program's own version and those of the release feed.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::context {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers after "-"
  std::string build;             // after "+"; no part in precedence

  [[nodiscard]] std::string text() const;
};

// Strict: no leading "v", no leading zeros in numeric parts, no empty identifiers.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);

// Precedence; build metadata is ignored, a pre-release sorts before its release.
[[nodiscard]] std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace tevra::context
