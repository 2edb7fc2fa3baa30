#pragma once
// Which framework commands ("plugin:<plugin>|<command>") the page may call, and the access
// check every IPC call passes: the program's one capability, expanded once from the catalogue.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/permissions.h"
#include "util/result.h"

namespace tevra::context {

// The page's own origin: the scheme the pages are served under, host "localhost".
inline constexpr std::string_view kOwnOrigin = "tevra://localhost";

// Reserved for channel reads by the page; needs no grant, only the own origin.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

struct CommandGrant {
  bool local = true;                  // only pages of the own origin
  std::vector<std::string> windows;   // label glob patterns
  std::vector<std::string> webviews;  // label glob patterns
};

struct CommandAccessTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
};

// The identifiers the capability grants to the window "main".
[[nodiscard]] const std::vector<std::string>& capability_permissions();

// Expands permission identifiers ("core:default", "process:allow-restart", …) into command keys.
[[nodiscard]] Result<std::vector<std::string>> expand_permissions(const PermissionCatalog& catalog,
                                                                  const std::vector<std::string>& identifiers);

[[nodiscard]] CommandAccessTable build_command_access_table(const PermissionCatalog& catalog);
[[nodiscard]] const CommandAccessTable& command_access_table();

// Whole-label glob match ("*" any run, "?" one byte).
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

struct AccessCaller {
  std::string origin;         // "tevra://localhost", "null", …
  std::string window_label;   // "main"
  std::string webview_label;  // "main"
};

enum class Route { OwnCommand, Plugin };

// Decides one call: the route it takes, or "Command <name> not allowed by ACL".
[[nodiscard]] Result<Route> check_command_access(const CommandAccessTable& table, std::string_view name,
                                                 const AccessCaller& caller);

}  // namespace tevra::context
