/*
 * Turns a stretch of application use into a category and a length in seconds. The workspace's
 * rules come from the store with their deleted ones still included; matching skips those and takes
 * the first hit, so the order of the list decides between rules that overlap.
 */
#include "timetracking/rules.h"

#include "notes/stored_json.h"
#include "util/text_case.h"
#include "util/time.h"

namespace tevra {

Result<std::vector<CategoryRule>> load_category_rules(KvStore& store, std::string_view workspace_id) {
  auto all = TRY(read_stored_records<CategoryRule>(store, "tt", "tt_rules", read_category_rule));
  std::erase_if(all, [&](const CategoryRule& r) { return r.workspace_id != workspace_id; });
  return all;
}

std::optional<std::string> match_category_rule(std::string_view app_name,
                                               const std::optional<std::string>& window_title,
                                               const std::vector<CategoryRule>& rules) {
  const std::string app = to_lower_unicode(app_name);
  const std::string title = to_lower_unicode(window_title.value_or(""));
  for (const auto& rule : rules) {
    if (rule.deleted_at) continue;
    const std::string pattern = to_lower_unicode(rule.match_value);
    bool hit = false;
    // A match_type that none of these branches names leaves hit false, so the rule is passed over
    // without an error.
    if (rule.match_type == "app") {
      hit = app.find(pattern) != std::string::npos;
    } else if (rule.match_type == "window_title") {
      hit = title.find(pattern) != std::string::npos;
    } else if (rule.match_type == "keyword") {
      hit = app.find(pattern) != std::string::npos || title.find(pattern) != std::string::npos;
    }
    if (hit) return rule.category_id;
  }
  return std::nullopt;
}

std::int64_t elapsed_secs(std::string_view start, std::string_view end) {
  auto a = parse_rfc3339_ns(start);
  auto b = parse_rfc3339_ns(end);
  if (!a || !b || *b <= *a) return 0;
  // The division drops the fraction: 10.9 seconds give 10.
  return (*b - *a) / 1'000'000'000;
}

}  // namespace tevra
