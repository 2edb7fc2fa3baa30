#pragma once
// Category rules: loading a workspace's rules and matching an application stretch against them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv_store/kv_store.h"
#include "timetracking/records.h"
#include "util/result.h"

namespace tevra {

// The rules of one workspace, in key order. An unreadable rule of any workspace is skipped with a
// "[tt] " line; only a table that can't be read fails the load.
[[nodiscard]] Result<std::vector<CategoryRule>> load_category_rules(KvStore& store, std::string_view workspace_id);

// The categoryId of the first live rule that matches, letter case ignored.
[[nodiscard]] std::optional<std::string> match_category_rule(std::string_view app_name,
                                                             const std::optional<std::string>& window_title,
                                                             const std::vector<CategoryRule>& rules);

// Whole seconds from one RFC 3339 text to another; 0 when either does not read or end is earlier.
[[nodiscard]] std::int64_t elapsed_secs(std::string_view start, std::string_view end);

}  // namespace tevra
