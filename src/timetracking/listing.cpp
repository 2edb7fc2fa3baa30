#include "timetracking/listing.h"

#include "notes/stored_json.h"
#include "timetracking/rules.h"

namespace tevra {

namespace {

template <class T, class Reader>
Result<std::vector<T>> load_workspace(KvStore& store, std::string_view table, std::string_view ws, Reader reader) {
  auto all = TRY(read_stored_records<T>(store, "tt", table, reader));
  std::erase_if(all, [&](const T& r) { return r.workspace_id != ws; });
  return all;
}

template <class T, class Writer>
Json list_json(const std::vector<T>& items, Writer writer) {
  Json a = Json::array();
  for (const auto& item : items) a.push_back(writer(item));
  return a;
}

}  // namespace

Result<TimeTrackingSnapshot> load_time_tracking_lists(KvStore& store, std::string_view ws) {
  TimeTrackingSnapshot s;
  s.entries = TRY(load_workspace<TimeEntry>(store, "tt_entries", ws, read_time_entry));
  s.categories = TRY(load_workspace<TimeCategory>(store, "tt_categories", ws, read_time_category));
  s.rules = TRY(load_category_rules(store, ws));
  s.projects = TRY(load_workspace<TimeProject>(store, "tt_projects", ws, read_time_project));
  s.focus_sessions = TRY(load_workspace<FocusSession>(store, "tt_focus", ws, read_focus_session));
  return s;
}

Json time_tracking_snapshot_json(const TimeTrackingSnapshot& s) {
  Json j = Json::object();
  j["entries"] = list_json(s.entries, time_entry_json);
  j["categories"] = list_json(s.categories, time_category_json);
  j["rules"] = list_json(s.rules, category_rule_json);
  j["projects"] = list_json(s.projects, time_project_json);
  j["focusSessions"] = list_json(s.focus_sessions, focus_session_json);
  return j;
}

}  // namespace tevra
