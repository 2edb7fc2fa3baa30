#include "timetracking/records.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "notes/stored_json.h"
#include "util/json_read.h"

namespace tevra {

namespace {

// Opens a record; an array form must carry every field (optional ones as null).
Result<FieldReader> open_record(const Json& v, std::string_view name, std::size_t fields) {
  if (v.is_array() && v.size() < fields) {
    return fail(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), name, fields));
  }
  return FieldReader::open(v, name, fields);
}

// A single-precision field: any JSON number within the float range. A value beyond it would be
// written as null and leave an unreadable record behind, so it is refused.
Result<float> read_f32(FieldReader& r, std::string_view key) {
  const Json* v = TRY(r.required(key));
  if (!v->is_number()) return fail(invalid_type(*v, "f32"));
  const double d = v->get<double>();
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    return fail(fmt::format("invalid value: floating point `{}`, expected f32", d));
  }
  return static_cast<float>(d);
}

Result<std::int32_t> read_i32(FieldReader& r, std::string_view key) {
  const Json* v = TRY(r.required(key));
  if (!v->is_number_integer()) return fail(invalid_type(*v, "i32"));
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      return fail(fmt::format("invalid value: integer `{}`, expected i32", n));
    }
    return static_cast<std::int32_t>(n);
  }
  const auto n = v->get<std::int64_t>();
  if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max()) {
    return fail(fmt::format("invalid value: integer `{}`, expected i32", n));
  }
  return static_cast<std::int32_t>(n);
}

Result<std::optional<double>> read_opt_f64(FieldReader& r, std::string_view key) {
  const Json* v = TRY(r.next(key));
  if (v == nullptr || v->is_null()) return std::optional<double>{};
  if (!v->is_number()) return fail(invalid_type(*v, "f64"));
  return std::optional<double>(v->get<double>());
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A float written as the shortest decimal that reads back as the same float (0.1f as 0.1).
Json f32_json(float f) {
  if (!std::isfinite(f)) return Json(nullptr);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  return Json(std::strtod(std::string(buf, res.ptr).c_str(), nullptr));
}

Json f64_json(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

}  // namespace

Result<TimeEntry> read_time_entry(const Json& value) {
  auto r = TRY(open_record(value, "TimeEntry", 17));
  TimeEntry e;
  e.id = TRY(r.text("id"));
  e.workspace_id = TRY(r.text("workspaceId"));
  e.owner_id = TRY(r.text("ownerId"));
  e.start_time = TRY(r.text("startTime"));
  e.end_time = TRY(r.text("endTime"));
  e.duration_secs = TRY(r.i64("durationSecs"));
  e.app_name = TRY(r.opt_text("appName"));
  e.window_title = TRY(r.opt_text("windowTitle"));
  e.url = TRY(r.opt_text("url"));
  e.category_id = TRY(r.opt_text("categoryId"));
  e.project_id = TRY(r.opt_text("projectId"));
  e.is_manual = TRY(r.boolean("isManual"));
  e.is_meeting = TRY(r.boolean("isMeeting"));
  e.description = TRY(r.text("description"));
  e.created_at = TRY(r.text("createdAt"));
  e.updated_at = TRY(r.text("updatedAt"));
  e.deleted_at = TRY(r.opt_text("deletedAt"));
  return e;
}

Result<CategoryRule> read_category_rule(const Json& value) {
  auto r = TRY(open_record(value, "CategoryRule", 11));
  CategoryRule c;
  c.id = TRY(r.text("id"));
  c.workspace_id = TRY(r.text("workspaceId"));
  c.owner_id = TRY(r.text("ownerId"));
  c.category_id = TRY(r.text("categoryId"));
  c.match_type = TRY(r.text("matchType"));
  c.match_value = TRY(r.text("matchValue"));
  c.is_ai_generated = TRY(r.boolean("isAiGenerated"));
  c.confidence = TRY(read_f32(r, "confidence"));
  c.created_at = TRY(r.text("createdAt"));
  c.updated_at = TRY(r.text("updatedAt"));
  c.deleted_at = TRY(r.opt_text("deletedAt"));
  return c;
}

Result<TimeCategory> read_time_category(const Json& value) {
  auto r = TRY(open_record(value, "TimeCategory", 11));
  TimeCategory c;
  c.id = TRY(r.text("id"));
  c.workspace_id = TRY(r.text("workspaceId"));
  c.owner_id = TRY(r.text("ownerId"));
  c.name = TRY(r.text("name"));
  c.color = TRY(r.text("color"));
  c.icon = TRY(r.text("icon"));
  c.productivity_score = TRY(read_f32(r, "productivityScore"));
  c.position = TRY(r.text("position"));
  c.created_at = TRY(r.text("createdAt"));
  c.updated_at = TRY(r.text("updatedAt"));
  c.deleted_at = TRY(r.opt_text("deletedAt"));
  return c;
}

Result<TimeProject> read_time_project(const Json& value) {
  auto r = TRY(open_record(value, "TimeProject", 11));
  TimeProject p;
  p.id = TRY(r.text("id"));
  p.workspace_id = TRY(r.text("workspaceId"));
  p.owner_id = TRY(r.text("ownerId"));
  p.name = TRY(r.text("name"));
  p.color = TRY(r.text("color"));
  p.client_name = TRY(r.text("clientName"));
  p.budget_hours = TRY(read_opt_f64(r, "budgetHours"));
  p.linked_task_project_id = TRY(r.opt_text("linkedTaskProjectId"));
  p.created_at = TRY(r.text("createdAt"));
  p.updated_at = TRY(r.text("updatedAt"));
  p.deleted_at = TRY(r.opt_text("deletedAt"));
  return p;
}

Result<FocusSession> read_focus_session(const Json& value) {
  auto r = TRY(open_record(value, "FocusSession", 12));
  FocusSession f;
  f.id = TRY(r.text("id"));
  f.workspace_id = TRY(r.text("workspaceId"));
  f.owner_id = TRY(r.text("ownerId"));
  f.start_time = TRY(r.text("startTime"));
  f.end_time = TRY(r.opt_text("endTime"));
  f.target_minutes = TRY(read_i32(r, "targetMinutes"));
  f.category_id = TRY(r.opt_text("categoryId"));
  f.label = TRY(r.text("label"));
  f.is_active = TRY(r.boolean("isActive"));
  f.created_at = TRY(r.text("createdAt"));
  f.updated_at = TRY(r.text("updatedAt"));
  f.deleted_at = TRY(r.opt_text("deletedAt"));
  return f;
}

Json time_entry_json(const TimeEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["workspaceId"] = e.workspace_id;
  j["ownerId"] = e.owner_id;
  j["startTime"] = e.start_time;
  j["endTime"] = e.end_time;
  j["durationSecs"] = e.duration_secs;
  j["appName"] = opt(e.app_name);
  j["windowTitle"] = opt(e.window_title);
  j["url"] = opt(e.url);
  j["categoryId"] = opt(e.category_id);
  j["projectId"] = opt(e.project_id);
  j["isManual"] = e.is_manual;
  j["isMeeting"] = e.is_meeting;
  j["description"] = e.description;
  j["createdAt"] = e.created_at;
  j["updatedAt"] = e.updated_at;
  j["deletedAt"] = opt(e.deleted_at);
  return j;
}

Json category_rule_json(const CategoryRule& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["workspaceId"] = c.workspace_id;
  j["ownerId"] = c.owner_id;
  j["categoryId"] = c.category_id;
  j["matchType"] = c.match_type;
  j["matchValue"] = c.match_value;
  j["isAiGenerated"] = c.is_ai_generated;
  j["confidence"] = f32_json(c.confidence);
  j["createdAt"] = c.created_at;
  j["updatedAt"] = c.updated_at;
  j["deletedAt"] = opt(c.deleted_at);
  return j;
}

Json time_category_json(const TimeCategory& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["workspaceId"] = c.workspace_id;
  j["ownerId"] = c.owner_id;
  j["name"] = c.name;
  j["color"] = c.color;
  j["icon"] = c.icon;
  j["productivityScore"] = f32_json(c.productivity_score);
  j["position"] = c.position;
  j["createdAt"] = c.created_at;
  j["updatedAt"] = c.updated_at;
  j["deletedAt"] = opt(c.deleted_at);
  return j;
}

Json time_project_json(const TimeProject& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["workspaceId"] = p.workspace_id;
  j["ownerId"] = p.owner_id;
  j["name"] = p.name;
  j["color"] = p.color;
  j["clientName"] = p.client_name;
  j["budgetHours"] = p.budget_hours ? f64_json(*p.budget_hours) : Json(nullptr);
  j["linkedTaskProjectId"] = opt(p.linked_task_project_id);
  j["createdAt"] = p.created_at;
  j["updatedAt"] = p.updated_at;
  j["deletedAt"] = opt(p.deleted_at);
  return j;
}

Json focus_session_json(const FocusSession& f) {
  Json j = Json::object();
  j["id"] = f.id;
  j["workspaceId"] = f.workspace_id;
  j["ownerId"] = f.owner_id;
  j["startTime"] = f.start_time;
  j["endTime"] = opt(f.end_time);
  j["targetMinutes"] = f.target_minutes;
  j["categoryId"] = opt(f.category_id);
  j["label"] = f.label;
  j["isActive"] = f.is_active;
  j["createdAt"] = f.created_at;
  j["updatedAt"] = f.updated_at;
  j["deletedAt"] = opt(f.deleted_at);
  return j;
}

std::string serialize_time_entry(const TimeEntry& entry) { return json_text(time_entry_json(entry)); }

namespace {
// Every writer of "tt_entries" (the tracker, the upsert, the delete mark) goes through here.
std::mutex g_entry_writes;
}  // namespace

Status put_time_entry(KvStore& store, const TimeEntry& entry) {
  std::lock_guard lock(g_entry_writes);
  return kv_store_write_json(store, "tt_entries", entry.id, time_entry_json(entry));
}

Result<bool> mark_time_entry_deleted(KvStore& store, std::string_view id, const std::string& now) {
  std::lock_guard lock(g_entry_writes);
  auto text = TRY(kv_store_read_text(store, "tt_entries", id));
  if (!text) return false;
  auto entry = read_stored_text<TimeEntry>(*text, read_time_entry);
  if (!entry) {
    TRY(kv_store_remove_key(store, "tt_entries", id));
    return true;
  }
  entry->deleted_at = now;
  entry->updated_at = now;
  TRY(kv_store_write_json(store, "tt_entries", entry->id, time_entry_json(*entry)));
  return true;
}

}  // namespace tevra
