/*
 * Pins down what a window may call, by exact counts and worked cases. The catalog of permission
 * manifests comes first, then the table that the capability expands to, keyed by strings such as
 * "plugin:window|show", and last the check that looks a call up in that table. The check takes the
 * command, the caller's origin and its window label, and answers with a route or with the refusal
 * text. The glob tests cover label matching on its own. Since the counts are exact, adding or
 * dropping a permission in a manifest means changing the numbers here as well.
 */
#include "context/command_access.h"

#include <gtest/gtest.h>

#include <map>

#include "context/permissions.h"

namespace tevra::context {
namespace {

// The keys are collected in iteration order and compared as a vector, so the test fixes the
// alphabetical order of the catalog as well as its content.
TEST(PermissionCatalog, holds_fourteen_manifests_and_386_permissions_by_the_naming_rule) {
  const auto& catalog = permission_catalog();
  std::vector<std::string> keys;
  std::size_t total = 0;
  for (const auto& [key, manifest] : catalog) {
    keys.push_back(key);
    total += manifest.permissions.size();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                            "core:resources", "core:tray", "core:webview", "core:window", "dialog",
                                            "notification", "process", "updater"}));
  EXPECT_EQ(total, 386u);

  // Each pair holds the number of permissions a manifest defines and the number of members in its
  // default set. "core" is {0, 9}: it defines none of its own, and its default set names the sets
  // of other manifests, such as core:window:default. The first numbers add up to the 386 checked
  // above.
  const std::map<std::string, std::pair<std::size_t, std::size_t>> sizes = {
      {"core", {0, 9}},          {"core:app", {32, 8}},  {"core:event", {8, 4}},    {"core:image", {10, 5}},
      {"core:menu", {44, 22}},   {"core:path", {16, 8}}, {"core:resources", {2, 1}}, {"core:tray", {24, 12}},
      {"core:webview", {36, 4}}, {"core:window", {158, 28}}, {"dialog", {10, 3}}, {"notification", {34, 17}},
      {"process", {4, 2}},       {"updater", {8, 4}}};
  for (const auto& [key, size] : sizes) {
    const auto& m = catalog.at(key);
    EXPECT_EQ(m.permissions.size(), size.first) << key;
    EXPECT_EQ(m.default_set.permissions.size(), size.second) << key;
    EXPECT_EQ(m.default_set.identifier, "default");
    // A default set may not pull in a deny- permission. The expanded table further down is
    // likewise expected to have no denied entries.
    for (const auto& member : m.default_set.permissions) EXPECT_FALSE(member.starts_with("deny-")) << key << member;
  }
}

// The identifier is the command with hyphens for underscores behind an allow- or deny- prefix:
// set_visible_on_all_workspaces becomes allow-set-visible-on-all-workspaces. The command itself
// keeps its underscores, and just one of the two lists is filled.
TEST(PermissionCatalog, identifiers_hyphenate_every_underscore_and_allow_or_deny_one_command) {
  const auto& window = permission_catalog().at("core:window").permissions;
  const auto& p = window.at("allow-set-visible-on-all-workspaces");
  EXPECT_EQ(p.allow, std::vector<std::string>{"set_visible_on_all_workspaces"});
  EXPECT_TRUE(p.deny.empty());
  const auto& menu = permission_catalog().at("core:menu").permissions;
  EXPECT_EQ(menu.at("deny-remove-at").deny, std::vector<std::string>{"remove_at"});
  EXPECT_TRUE(menu.at("deny-remove-at").allow.empty());
  // Within a manifest every allow- permission iterates before every deny- one.
  EXPECT_TRUE(menu.begin()->first.starts_with("allow-"));
  EXPECT_TRUE(menu.rbegin()->first.starts_with("deny-"));

  // The dialog plugin departs from the naming rule: ask and confirm have identifiers of their own,
  // but both stand for the command message. Deriving the command from the identifier would give
  // the wrong result here.
  const auto& dialog = permission_catalog().at("dialog");
  for (const char* id : {"allow-ask", "allow-confirm"}) EXPECT_EQ(dialog.permissions.at(id).allow, std::vector<std::string>{"message"});
  for (const char* id : {"deny-ask", "deny-confirm"}) EXPECT_EQ(dialog.permissions.at(id).deny, std::vector<std::string>{"message"});
  EXPECT_EQ(dialog.default_set.permissions, (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
  // Default sets keep their listed order. Sorted by name, core:window:default would come last
  // among the core: entries, not third.
  EXPECT_EQ(permission_catalog().at("core").default_set.permissions[2], "core:window:default");
}

// The per-plugin counts add up to 122. They differ from the default sets in places: window has 31
// keys against 28 defaults, webview 6 against 4, and process 1 against 2, so the capability is
// more than a list of defaults.
TEST(CommandAccessTable, the_capability_expands_to_122_keys_by_plugin) {
  const auto& table = command_access_table();
  EXPECT_EQ(table.allowed.size(), 122u);
  EXPECT_TRUE(table.denied.empty());
  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : table.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // Takes the name between "plugin:", which is 7 characters long, and the bar. In
    // "plugin:window|show" the bar is at 13, so 6 characters are taken and the count goes to
    // "window". The "core:" part of the manifest key is not in these names.
    per_plugin[key.substr(7, key.find('|') - 7)]++;
    // Has to stop the test on failure, because the next lines read grants[0].
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].local);
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"dialog", 3}, {"event", 4}, {"image", 5},
                                                     {"menu", 22}, {"notification", 17}, {"path", 8}, {"process", 1},
                                                     {"resources", 1}, {"tray", 12}, {"updater", 4}, {"webview", 6},
                                                     {"window", 31}}));
}

struct AccessCase {
  const char* name;
  const char* origin;
  const char* window;
  bool allowed;
};

class CommandAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(CommandAccess, decides_each_call) {
  const auto& c = GetParam();
  // The one label fills both of the last two fields, so no case here covers a caller in which they
  // differ.
  AccessCaller caller{c.origin, c.window, c.window};
  auto r = check_command_access(command_access_table(), c.name, caller);
  if (c.allowed) {
    // The streamed text is evaluated only if the expectation fails, so error() is not read from a
    // successful result.
    EXPECT_TRUE(r) << c.name << " from " << c.origin << ": " << r.error();
  } else {
    ASSERT_FALSE(r) << c.name << " from " << c.origin;
    EXPECT_EQ(r.error(), "Command " + std::string(c.name) + " not allowed by ACL");
  }
}

// Names without "plugin:" are the application's own commands. An unknown one, no_such_command,
// still passes, so this check does not tell whether a command exists. Plugin names are
// case-sensitive, as "plugin:Window|show" is refused. The origin has to match as a whole: "null",
// the empty string and a longer host that merely begins alike are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandAccess,
    ::testing::Values(AccessCase{"plugin:window|show", "tevra://localhost", "main", true},
                      AccessCase{"plugin:window|set_title", "tevra://localhost", "main", false},
                      AccessCase{"plugin:window|close", "tevra://localhost", "main", false},
                      AccessCase{"plugin:window|set_fullscreen", "tevra://localhost", "main", false},
                      AccessCase{"plugin:process|restart", "tevra://localhost", "main", true},
                      AccessCase{"plugin:process|exit", "tevra://localhost", "main", false},
                      AccessCase{"plugin:updater|download_and_install", "tevra://localhost", "main", true},
                      AccessCase{"plugin:webview|set_webview_zoom", "tevra://localhost", "main", true},
                      AccessCase{"plugin:webview|print", "tevra://localhost", "main", false},
                      AccessCase{"plugin:Window|show", "tevra://localhost", "main", false},
                      AccessCase{"plugin:window|show", "tevra://localhost", "other", false},
                      AccessCase{"plugin:window|show", "null", "main", false},
                      AccessCase{"plugin:window|show", "https://evil.example", "main", false},
                      AccessCase{"mail_counts", "tevra://localhost", "main", true},
                      AccessCase{"no_such_command", "tevra://localhost", "main", true},
                      AccessCase{"mail_counts", "null", "main", false},
                      AccessCase{"mail_counts", "", "main", false},
                      AccessCase{"mail_counts", "https://tevra.localhost.evil", "main", false},
                      // Channel reads carry mail too: a sandboxed message frame may not take them.
                      AccessCase{"plugin:__channel__|fetch", "tevra://localhost", "main", true},
                      AccessCase{"plugin:__channel__|fetch", "null", "main", false},
                      AccessCase{"plugin:__channel__|fetch", "https://evil.example", "main", false},
                      AccessCase{"plugin:__channel__|fetch", "", "main", false}));

TEST(CommandAccess, own_commands_and_plugins_take_their_routes) {
  AccessCaller page{"tevra://localhost", "main", "main"};
  EXPECT_EQ(*check_command_access(command_access_table(), "mail_counts", page), Route::OwnCommand);
  EXPECT_EQ(*check_command_access(command_access_table(), "plugin:event|listen", page), Route::Plugin);
}

// The pattern has to cover the whole text, so "main" matches neither "main2" nor "xmain". A star
// also matches nothing at all, while a question mark needs exactly one character: "ma?n" fits
// "main" but not "man".
TEST(GlobMatch, matches_whole_labels) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_FALSE(glob_match("main", "xmain"));
  EXPECT_TRUE(glob_match("m*", "main"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("ma?n", "main"));
  EXPECT_FALSE(glob_match("ma?n", "man"));
}

}  // namespace
}  // namespace tevra::context
