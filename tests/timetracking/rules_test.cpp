/*
 * Checks how tracked time gets its category and its length: rule matching, whole-second durations
 * and the loading of stored rules. The first two tests are tables run through pure calls, with the
 * inputs printed on a failure. The last writes rules to a test store and reads them back for one
 * workspace.
 */
#include <gtest/gtest.h>

#include "support/test_app.h"
#include "timetracking/rules.h"

namespace tevra {
namespace {

// Every rule starts in workspace "w" with its owner left unset; the loading test overrides both.
CategoryRule rule(std::string id, std::string type, std::string value, std::string category,
                  std::optional<std::string> deleted = std::nullopt) {
  CategoryRule r;
  r.id = std::move(id);
  r.workspace_id = "w";
  r.match_type = std::move(type);
  r.match_value = std::move(value);
  r.category_id = std::move(category);
  r.deleted_at = std::move(deleted);
  return r;
}

TEST(MatchCategoryRule, match_types_case_and_order) {
  struct Case {
    const char* app;
    std::optional<std::string> title;
    std::vector<CategoryRule> rules;
    std::optional<std::string> expected;
  };
  // An empty match value fits any text, even an absent title, and the first fitting rule in list
  // order wins. A "keyword" rule may hit either the app name or the title.
  const Case cases[] = {
      {"Firefox", "Docs", {rule("1", "app", "FIREFOX", "web")}, "web"},
      {"Firefox", "Docs", {rule("1", "window_title", "firefox", "web")}, std::nullopt},
      {"Firefox", "Quarterly Report", {rule("1", "window_title", "report", "work")}, "work"},
      {"Term", "vim report", {rule("1", "keyword", "REPORT", "work")}, "work"},
      {"ReportViewer", std::nullopt, {rule("1", "keyword", "report", "work")}, "work"},
      {"Firefox", "x", {rule("1", "App", "firefox", "web")}, std::nullopt},               // type is exact
      {"Firefox", "x", {rule("1", "app", "fire", "a", "2026-01-01T00:00:00+00:00")}, std::nullopt},  // deleted
      {"Firefox", "x", {rule("1", "app", "", "first"), rule("2", "app", "firefox", "second")}, "first"},
      {"", std::nullopt, {rule("1", "window_title", "", "empty")}, "empty"},
      // Full lowercase mapping with the final-sigma rule.
      {"ΟΔΟΣ", "", {rule("1", "app", "οδος", "greek")}, "greek"},
      {"x", "STRASSE Ώ", {rule("1", "window_title", "ώ", "w")}, "w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_category_rule(c.app, c.title, c.rules), c.expected) << c.app << " / " << c.title.value_or("-");
  }
}

TEST(ElapsedSecs, whole_seconds_never_negative) {
  struct Case {
    const char* start;
    const char* end;
    std::int64_t expected;
  };
  // Fractions are cut after subtracting: 10.1 s less 0.9 s is 9.2 s, so 9. Offsets count too:
  // 01:00 at +01:00 is 00:00 UTC, 5 s before the end. A reversed span or a time that does not
  // parse in full gives 0.
  const Case cases[] = {
      {"2026-01-01T00:00:00+00:00", "2026-01-01T00:00:10+00:00", 10},
      {"2026-01-01T00:00:00.900+00:00", "2026-01-01T00:00:10.100+00:00", 9},
      {"2026-01-01t01:00:00+01:00", "2026-01-01 00:00:05Z", 5},
      {"2026-01-01T00:00:10+00:00", "2026-01-01T00:00:00+00:00", 0},
      {"yesterday", "2026-01-01T00:00:00+00:00", 0},
      {"2026-01-01T00:00:00+00:00", "2026-01-01T00:00:09+00:00x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(elapsed_secs(c.start, c.end), c.expected) << c.start << " → " << c.end;
}

TEST(LoadCategoryRules, keeps_workspace_rules_in_key_order_including_other_owners) {
  test::TestApp app;
  auto put = [&](std::string id, std::string ws, std::string owner) {
    auto r = rule(id, "app", "x", "c");
    r.workspace_id = std::move(ws);
    r.owner_id = std::move(owner);
    // The rule's id is also its store key, so the ids decide the order expected below.
    ASSERT_TRUE(kv_store_write_json(app.store(), "tt_rules", r.id, category_rule_json(r)));
  };
  // Written out of order on purpose: "A" sorts before "b" by byte value. "W" and "w " must stay
  // out, as the workspace has to match exactly.
  put("b", "w", "u1");
  put("A", "w", "u2");
  put("a", "W", "u1");
  put("c", "w ", "u1");
  auto rules = load_category_rules(app.store(), "w");
  ASSERT_TRUE(rules) << rules.error();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].id, "A");
  EXPECT_EQ((*rules)[1].id, "b");
}

}  // namespace
}  // namespace tevra
