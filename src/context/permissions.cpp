/*
 * Holds the commands and default sets of the plugins as compact tables and expands them into the
 * catalogue that permission identifiers are resolved against. Each command name yields an allow
 * and a deny permission, and each default set becomes a list of allow identifiers. The manifest
 * "core" has no commands of its own; its default set refers to the default sets of the "core:"
 * manifests. The expansion runs on the first call of permission_catalog(), and later calls share
 * that result, so nothing may modify it.
 */
#include "context/permissions.h"

#include <initializer_list>

namespace tevra::context {
namespace {

using List = std::initializer_list<std::string_view>;

// One compact row per manifest. The lists and strings are views that own nothing: their contents
// live as long as the static table below, so a row must not be filled from temporaries.
struct ManifestData {
  // Becomes the catalogue key, and so the part of an identifier before its last colon:
  // "core:window:allow-show" is looked up under "core:window". Keys must be unique, because the
  // catalogue keeps the first row of a key and drops a later one.
  std::string_view key;
  // Names as they appear in a command key, with underscores: "set_badge_count" is called as
  // "plugin:window|set_badge_count".
  List commands;     // byte order
  // Each name here must also stand in `commands`. Otherwise the set refers to a permission that
  // does not exist, and expanding it fails with "unknown permission"; for a set the capability
  // uses, build_command_access_table then aborts the program.
  List default_set;  // commands whose allow-permission the set holds, in the set's order
};

// clang-format off
const ManifestData kManifests[] = {
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
      "framework_version", "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
      "set_app_theme", "set_dock_visibility", "supports_multiple_windows", "version"},
     {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener", "remove_listener",
      "supports_multiple_windows"}},
    {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"}},
    {"core:image", {"from_bytes", "from_path", "new", "rgba", "size"}, {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"core:menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"},
     {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
      "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
      "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
    {"core:resources", {"close"}, {"close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
      "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
      "webview_hide", "webview_position", "webview_show", "webview_size"},
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"core:window",
     {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
      "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
      "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
      "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
      "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
      "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
      "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
      "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon",
      "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
      "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
      "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
      "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title",
      "toggle_maximize", "unmaximize", "unminimize"},
     {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
      "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable", "is_maximizable",
      "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
      "monitor_from_point", "available_monitors", "cursor_position", "theme", "is_always_on_top", "activity_name",
      "scene_identifier", "internal_toggle_maximize"}},
    {"dialog", {"message", "open", "save"}, {"message", "save", "open"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "remove_listener", "request_permission", "show"},
     {"is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
      "remove_listener", "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch",
      "list_channels", "delete_channel", "create_channel", "permission_state"}},
    {"process", {"exit", "restart"}, {"exit", "restart"}},
    {"updater", {"check", "download", "download_and_install", "install"},
     {"check", "download", "install", "download_and_install"}},
};
// clang-format on

// The core manifest only gathers the core plugins' default sets.
constexpr std::string_view kCoreDefaultMembers[] = {
    "core:path:default", "core:event:default",     "core:window:default", "core:webview:default", "core:app:default",
    "core:image:default", "core:resources:default", "core:menu:default",   "core:tray:default"};

}  // namespace

// The prefix is passed without its dash: "allow" and "set_badge_count" give
// "allow-set-badge-count". Default sets and permission records both get their identifiers here,
// which keeps the two in step.
std::string permission_identifier(std::string_view prefix, std::string_view command) {
  std::string out(prefix);
  out += '-';
  for (char c : command) out += c == '_' ? '-' : c;
  return out;
}

// Starts with the "core" manifest, then adds one manifest per table row. The order does not
// matter, because references between sets are plain strings that are resolved only when an
// identifier is expanded.
PermissionCatalog build_permission_catalog() {
  PermissionCatalog catalog;
  PermissionManifest core;
  core.default_set.identifier = "default";
  // These members contain colons, which tells expand_one to look in another manifest. Those
  // without a colon, added for the rows below, stay within their own.
  for (auto m : kCoreDefaultMembers) core.default_set.permissions.emplace_back(m);
  catalog.emplace("core", std::move(core));

  for (const auto& data : kManifests) {
    PermissionManifest m;
    // The name that makes "<manifest key>:default" work: expand_one compares the requested
    // identifier with it before it looks at single permissions.
    m.default_set.identifier = "default";
    // Keeps the order of the table row. Only the identifiers are stored; the commands behind them
    // are found through `permissions`.
    for (auto c : data.default_set) m.default_set.permissions.push_back(permission_identifier("allow", c));
    for (auto c : data.commands) {
      // The record keeps the name with underscores, since that is what goes into the command key;
      // only the identifiers use dashes.
      const std::string command(c);
      auto allow = permission_identifier("allow", c);
      auto deny = permission_identifier("deny", c);
      // The allow record fills the list of allowed commands and leaves the other empty; the deny
      // record below does the reverse.
      m.permissions.emplace(allow, Permission{allow, {command}, {}});
      m.permissions.emplace(deny, Permission{deny, {}, {command}});
    }
    if (data.key == "dialog") {
      // Two older names for the message dialog, kept by the dialog plugin.
      for (std::string_view alias : {"ask", "confirm"}) {
        // The alias exists only in the identifier: "dialog:allow-ask" expands to
        // "plugin:dialog|message", the same key as "dialog:allow-message". There is no command
        // "ask" or "confirm", which is why neither stands in the table row.
        auto allow = "allow-" + std::string(alias);
        auto deny = "deny-" + std::string(alias);
        m.permissions.emplace(allow, Permission{allow, {"message"}, {}});
        m.permissions.emplace(deny, Permission{deny, {}, {"message"}});
      }
    }
    catalog.emplace(std::string(data.key), std::move(m));
  }
  return catalog;
}

// The local static is built once even when several threads make the first call together, and the
// reference stays valid until the program ends.
const PermissionCatalog& permission_catalog() {
  static const PermissionCatalog catalog = build_permission_catalog();
  return catalog;
}

}  // namespace tevra::context
