/*
 * Turns the capability's permission identifiers into a table of command keys and decides each IPC
 * call against such a table. The expansion runs once, on the first use of the shared table:
 * identifiers are resolved through the permission catalogue, sets are followed into their members,
 * and each resulting key gets one grant for the window "main" on the own origin. The check itself
 * changes no state and needs just the table, the command name and the caller. For plugin commands,
 * denials are looked at before grants, and a name without a matching grant is refused.
 */
#include "context/command_access.h"

#include <set>

namespace tevra::context {

const std::vector<std::string>& capability_permissions() {
  static const std::vector<std::string> ids = {
      "core:default",
      "core:webview:allow-set-webview-background-color",
      "core:webview:allow-set-webview-zoom",
      "core:window:allow-set-background-color",
      "core:window:allow-set-badge-count",
      "core:window:allow-show",
      "dialog:default",
      "notification:default",
      "process:allow-restart",
      "updater:default",
  };
  return ids;
}

namespace {

// "core:window" gives "window", so its commands get keys such as "plugin:window|show"; "dialog"
// has no prefix and stays as it is.
std::string plugin_of(std::string_view manifest_key) {
  constexpr std::string_view core = "core:";
  if (manifest_key.starts_with(core)) manifest_key.remove_prefix(core.size());
  return std::string(manifest_key);
}

// Adds the command keys behind one identifier to `out`, recursing where it names a default set.
// "core:default" leads from manifest "core" to "core:window" and on to its "allow-…" members,
// which are reached at depth 2.
Status expand_one(const PermissionCatalog& catalog, std::string_view manifest_key, std::string_view id,
                  std::set<std::string>& out, int depth) {
  // A set that led back to itself would otherwise recurse without end.
  if (depth > 8) return fail("permission set nesting too deep at " + std::string(id));
  auto m = catalog.find(std::string(manifest_key));
  if (m == catalog.end()) return fail("unknown permission manifest " + std::string(manifest_key));
  if (id == m->second.default_set.identifier) {
    for (const auto& member : m->second.default_set.permissions) {
      // Manifest keys hold colons themselves, so the last one splits: "core:path:default" is the
      // set "default" of "core:path". A member without a colon belongs to the current manifest.
      auto colon = member.rfind(':');
      if (colon == std::string::npos) {
        TRY(expand_one(catalog, manifest_key, member, out, depth + 1));
      } else {
        TRY(expand_one(catalog, std::string_view(member).substr(0, colon),
                       std::string_view(member).substr(colon + 1), out, depth + 1));
      }
    }
    return {};
  }
  auto p = m->second.permissions.find(std::string(id));
  if (p == m->second.permissions.end()) {
    return fail("unknown permission " + std::string(manifest_key) + ":" + std::string(id));
  }
  const std::string plugin = plugin_of(manifest_key);
  for (const auto& command : p->second.allow) out.insert("plugin:" + plugin + "|" + command);
  return {};
}

}  // namespace

Result<std::vector<std::string>> expand_permissions(const PermissionCatalog& catalog,
                                                    const std::vector<std::string>& identifiers) {
  // The set sorts the keys and merges duplicates, so overlapping identifiers still give one key
  // each.
  std::set<std::string> keys;
  for (const auto& id : identifiers) {
    auto colon = id.rfind(':');
    if (colon == std::string::npos) return fail("permission without a manifest: " + id);
    TRY(expand_one(catalog, std::string_view(id).substr(0, colon), std::string_view(id).substr(colon + 1), keys, 0));
  }
  return std::vector<std::string>(keys.begin(), keys.end());
}

CommandAccessTable build_command_access_table(const PermissionCatalog& catalog) {
  CommandAccessTable table;
  auto keys = expand_permissions(catalog, capability_permissions());
  // The catalogue and the capability are constants; a failure here is a programming error.
  if (!keys) std::abort();
  // The webview list stays empty, so the window label alone decides whether this grant matches.
  for (auto& key : *keys) table.allowed[key].push_back(CommandGrant{true, {"main"}, {}});
  return table;
}

const CommandAccessTable& command_access_table() {
  static const CommandAccessTable table = build_command_access_table(permission_catalog());
  return table;
}

bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Let the star match nothing at first, and remember where to resume if that proves too
      // short.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Mismatch after a star: let it take one more byte and retry. With "a*c" against "abcc", the
      // star grows from "" to "b" to "bc" before the final "c" ends the text.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

// One matching label of either kind is enough; a grant with both lists empty matches nobody.
bool grant_matches(const CommandGrant& g, const AccessCaller& caller) {
  if (g.local && caller.origin != kOwnOrigin) return false;
  for (const auto& w : g.webviews) {
    if (glob_match(w, caller.webview_label)) return true;
  }
  for (const auto& w : g.windows) {
    if (glob_match(w, caller.window_label)) return true;
  }
  return false;
}

bool any_grant(const std::map<std::string, std::vector<CommandGrant>>& map, std::string_view key,
               const AccessCaller& caller) {
  auto it = map.find(std::string(key));
  if (it == map.end()) return false;
  for (const auto& g : it->second) {
    if (grant_matches(g, caller)) return true;
  }
  return false;
}

std::string refused(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

}  // namespace

Result<Route> check_command_access(const CommandAccessTable& table, std::string_view name, const AccessCaller& caller) {
  // Must come before the general plugin branch: the name starts with "plugin:" but has no grant,
  // so it would be refused there.
  if (name == kChannelFetchCommand) {
    // No grant names it, but it reads what commands sent: the own pages only.
    if (caller.origin == kOwnOrigin) return Route::Plugin;
    return fail(refused(name));
  }
  if (!name.starts_with("plugin:")) {
    // The program's own commands: only pages of the own origin; other origins have no grant.
    if (caller.origin == kOwnOrigin) return Route::OwnCommand;
    if (any_grant(table.allowed, name, caller)) return Route::OwnCommand;
    return fail(refused(name));
  }
  // A denial depends on the origin alone, whatever the caller's window, and wins over any grant
  // for the same key.
  for (const auto& [key, grants] : table.denied) {
    if (key != name) continue;
    for (const auto& g : grants) {
      if (!g.local || caller.origin == kOwnOrigin) return fail(refused(name));
    }
  }
  if (!any_grant(table.allowed, name, caller)) return fail(refused(name));
  return Route::Plugin;
}

}  // namespace tevra::context
