#pragma once
// Tasks of the earlier product, read from the "tasks" table and written as one compact JSON list.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace tevra {

struct RecurrenceRule {
  std::string rrule;
  std::optional<std::string> dtstart;
  std::optional<std::string> next_occurrence;
};

struct Task {
  std::string id;
  std::string workspace_id;
  std::string owner_id;
  std::string bucket_id;
  std::optional<std::string> parent_id;
  std::string title;
  std::string description;
  std::optional<std::string> due_date;
  std::optional<std::string> scheduled_at;
  std::optional<std::int64_t> duration_minutes;
  std::optional<RecurrenceRule> recurrence;
  std::optional<std::string> energy_level;  // "low", "medium", "high"
  std::optional<std::string> priority;      // "low", "medium", "high"
  std::string status = "todo";              // "todo", "in_progress", "done", "archived"
  std::optional<std::string> committed_for;
  std::optional<std::int64_t> commit_order;
  std::int64_t reschedule_count = 0;
  std::string position;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
};

[[nodiscard]] Result<Task> read_task(const Json& value);
[[nodiscard]] Json task_json(const Task& task);
[[nodiscard]] std::string write_task_list(const std::vector<Task>& tasks);

}  // namespace tevra
