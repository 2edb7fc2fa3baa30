#pragma once
// The permission catalogue of the framework plugins: per plugin, its commands (each with an
// "allow-" and a "deny-" permission) and its default set. Written down compactly and expanded
// once into full records.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::context {

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> permissions;  // own identifiers, or "<manifest key>:<set id>" references
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;  // by identifier, byte order
};

using PermissionCatalog = std::map<std::string, PermissionManifest>;

// The application plugin's command that reports the framework's version.
inline constexpr std::string_view kFrameworkVersionCommand = "framework_version";

// "allow-"/"deny-" + the command with every "_" replaced by "-".
[[nodiscard]] std::string permission_identifier(std::string_view prefix, std::string_view command);

// The whole catalogue (14 manifests), built on first use and shared read-only afterwards.
[[nodiscard]] const PermissionCatalog& permission_catalog();

// Builds a catalogue from scratch (for tests that inspect the expansion).
[[nodiscard]] PermissionCatalog build_permission_catalog();

}  // namespace tevra::context
