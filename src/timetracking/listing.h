#pragma once
// All time-tracking records of one workspace, read table by table.
#include <string_view>
#include <vector>

#include "kv_store/kv_store.h"
#include "timetracking/records.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

struct TimeTrackingSnapshot {
  std::vector<TimeEntry> entries;
  std::vector<TimeCategory> categories;
  std::vector<CategoryRule> rules;
  std::vector<TimeProject> projects;
  std::vector<FocusSession> focus_sessions;
};

[[nodiscard]] Result<TimeTrackingSnapshot> load_time_tracking_lists(KvStore& store, std::string_view workspace_id);

// {"entries","categories","rules","projects","focusSessions"} in this order.
[[nodiscard]] Json time_tracking_snapshot_json(const TimeTrackingSnapshot& snapshot);

}  // namespace tevra
