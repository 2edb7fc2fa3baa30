#pragma once
// The five time-tracking records, their JSON writers (keys in field order, none as null) and
// strict readers (object or array form).
#include <cstdint>
#include <optional>
#include <string>

#include "kv_store/kv_store.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

struct TimeEntry {
  std::string id;
  std::string workspace_id;
  std::string owner_id;
  std::string start_time;
  std::string end_time;
  std::int64_t duration_secs = 0;
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  std::optional<std::string> url;
  std::optional<std::string> category_id;
  std::optional<std::string> project_id;
  bool is_manual = false;
  bool is_meeting = false;
  std::string description;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
};

struct CategoryRule {
  std::string id;
  std::string workspace_id;
  std::string owner_id;
  std::string category_id;
  std::string match_type;
  std::string match_value;
  bool is_ai_generated = false;
  float confidence = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
};

struct TimeCategory {
  std::string id;
  std::string workspace_id;
  std::string owner_id;
  std::string name;
  std::string color;
  std::string icon;
  float productivity_score = 0;
  std::string position;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
};

struct TimeProject {
  std::string id;
  std::string workspace_id;
  std::string owner_id;
  std::string name;
  std::string color;
  std::string client_name;
  std::optional<double> budget_hours;
  std::optional<std::string> linked_task_project_id;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
};

struct FocusSession {
  std::string id;
  std::string workspace_id;
  std::string owner_id;
  std::string start_time;
  std::optional<std::string> end_time;
  std::int32_t target_minutes = 0;
  std::optional<std::string> category_id;
  std::string label;
  bool is_active = false;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
};

// Readers of one JSON value (stored value or command argument).
[[nodiscard]] Result<TimeEntry> read_time_entry(const Json& value);
[[nodiscard]] Result<CategoryRule> read_category_rule(const Json& value);
[[nodiscard]] Result<TimeCategory> read_time_category(const Json& value);
[[nodiscard]] Result<TimeProject> read_time_project(const Json& value);
[[nodiscard]] Result<FocusSession> read_focus_session(const Json& value);

// Writers: the JSON object with every key in field order.
[[nodiscard]] Json time_entry_json(const TimeEntry& r);
[[nodiscard]] Json category_rule_json(const CategoryRule& r);
[[nodiscard]] Json time_category_json(const TimeCategory& r);
[[nodiscard]] Json time_project_json(const TimeProject& r);
[[nodiscard]] Json focus_session_json(const FocusSession& r);

// The compact text of an entry, as stored.
[[nodiscard]] std::string serialize_time_entry(const TimeEntry& entry);

// Stores the entry under its id in "tt_entries", replacing what the id held.
[[nodiscard]] Status put_time_entry(KvStore& store, const TimeEntry& entry);

// Marks a stored entry deleted at `now` (deletedAt and updatedAt). The read and the rewrite are
// serialised with every other entry write, so a write landing between them is not undone. An entry
// whose stored text does not read can't be marked: its row is removed instead, so a damaged entry
// never stays stuck. False when no entry has that id.
[[nodiscard]] Result<bool> mark_time_entry_deleted(KvStore& store, std::string_view id, const std::string& now);

}  // namespace tevra
