/*
 * Reads a task of 21 fields from JSON, as an object or as a positional array, and writes tasks
 * back as objects with every key present. read_task draws each field through LegacyFields, which
 * counts positions so that errors on short arrays can name the right one. Nested values go through
 * read_recurrence and read_variant. The fields must be read in the order of the array form,
 * because the counter and the literal positions in read_task both depend on it.
 */
#include "notes/legacy_tasks.h"

#include <fmt/format.h>

#include <array>

#include "util/json_read.h"

namespace tevra {

namespace {

constexpr std::array<std::string_view, 4> kStatus = {"todo", "in_progress", "done", "archived"};
// Shared by energyLevel and priority.
constexpr std::array<std::string_view, 3> kLevels = {"low", "medium", "high"};

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// Field-by-field reading where a field missing from a short array may take its default; the
// array-length error names the position of the first field that has none.
class LegacyFields {
 public:
  LegacyFields(FieldReader r, const Json& v, std::string_view record, std::size_t count)
      : r_(std::move(r)), array_(v.is_array()), record_(record), count_(count) {}

  // The position is taken before the counter moves on. A task array of 5 elements fails at title
  // with "invalid length 5, expected struct Task with 21 elements", while an object without it
  // gives "missing field `title`".
  Result<const Json*> required(std::string_view key) {
    const std::size_t pos = index_++;
    const Json* v = TRY(r_.next(key));
    if (v == nullptr) {
      if (array_) return fail(fmt::format("invalid length {}, expected struct {} with {} elements", pos, record_, count_));
      return fail(fmt::format("missing field `{}`", key));
    }
    return v;
  }
  // A null pointer means the field was left out, which differs from a pointer to a JSON null; the
  // caller decides what each one means.
  Result<const Json*> optional(std::string_view key) {
    ++index_;
    return r_.next(key);
  }
  // required never succeeds with a null pointer, so its result is dereferenced directly.
  Result<std::string> text(std::string_view key) { return read_string(*TRY(required(key))); }
  // A missing field and a JSON null both give nullopt; any other value must pass read_string.
  Result<std::optional<std::string>> opt_text(std::string_view key) {
    const Json* v = TRY(optional(key));
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(read_string(*v)));
  }
  Result<std::optional<std::int64_t>> opt_i64(std::string_view key) {
    const Json* v = TRY(optional(key));
    if (v == nullptr || v->is_null()) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(TRY(read_i64(*v)));
  }

 private:
  FieldReader r_;
  bool array_;
  std::string_view record_;
  std::size_t count_;
  std::size_t index_ = 0;
};

// Accepts "done" and {"done": null} alike and hands the bare name to read_enum.
Result<std::string> read_variant(const Json& v, std::span<const std::string_view> names) {
  if (v.is_string()) return read_enum(v, names);
  if (v.is_object()) {
    // The unit-variant object form: {"done": null}.
    if (v.size() == 1 && v.begin().value().is_null()) return read_enum(Json(v.begin().key()), names);
    return fail("invalid type: map, expected variant identifier");
  }
  return fail("expected value");
}

Result<RecurrenceRule> read_recurrence(const Json& v) {
  // Only arrays that are too long are refused here; short ones fail below at the first missing
  // position.
  if (v.is_array() && v.size() > 3) return fail("trailing characters");
  auto r = TRY(FieldReader::open(v, "RecurrenceRule", 3));
  LegacyFields f(std::move(r), v, "RecurrenceRule", 3);
  RecurrenceRule rule;
  rule.rrule = TRY(f.text("rrule"));
  if (v.is_array()) {
    // In the array form every position is required.
    const Json* d = TRY(f.required("dtstart"));
    // The element must exist but may be null: ["FREQ=DAILY", null, null] reads, while
    // ["FREQ=DAILY"] fails with "invalid length 1".
    if (!d->is_null()) rule.dtstart = TRY(read_string(*d));
    const Json* n = TRY(f.required("nextOccurrence"));
    if (!n->is_null()) rule.next_occurrence = TRY(read_string(*n));
  } else {
    rule.dtstart = TRY(f.opt_text("dtstart"));
    rule.next_occurrence = TRY(f.opt_text("nextOccurrence"));
  }
  return rule;
}

Json recurrence_json(const RecurrenceRule& r) {
  Json j = Json::object();
  j["rrule"] = r.rrule;
  j["dtstart"] = opt(r.dtstart);
  j["nextOccurrence"] = opt(r.next_occurrence);
  return j;
}

}  // namespace

// Fills the struct in array order and stops at the first error. The length checks between the
// fields stand before nullable fields, which LegacyFields alone would accept as missing.
Result<Task> read_task(const Json& v) {
  if (v.is_array() && v.size() > 21) return fail("trailing characters");
  auto r = TRY(FieldReader::open(v, "Task", 21));
  LegacyFields f(std::move(r), v, "Task", 21);
  Task t;
  t.id = TRY(f.text("id"));
  t.workspace_id = TRY(f.text("workspaceId"));
  t.owner_id = TRY(f.text("ownerId"));
  t.bucket_id = TRY(f.text("bucketId"));
  t.parent_id = TRY(f.opt_text("parentId"));
  t.title = TRY(f.text("title"));
  // Left out, the description stays empty. There is no null check, so a null goes to read_string
  // like any other value.
  if (const Json* d = TRY(f.optional("description"))) t.description = TRY(read_string(*d));
  // In the array form only parentId, description, priority, status and rescheduleCount may be
  // left off the end; every other position must be there.
  if (v.is_array() && v.size() <= 7) return fail("invalid length 7, expected struct Task with 21 elements");
  t.due_date = TRY(f.opt_text("dueDate"));
  // The literal is the zero-based position of the field read next. An array of 8 elements passes
  // the check for 7, yields dueDate and stops here. Moving a field means changing both the
  // comparison and the message.
  if (v.is_array() && v.size() <= 8) return fail("invalid length 8, expected struct Task with 21 elements");
  t.scheduled_at = TRY(f.opt_text("scheduledAt"));
  if (v.is_array() && v.size() <= 9) return fail("invalid length 9, expected struct Task with 21 elements");
  t.duration_minutes = TRY(f.opt_i64("durationMinutes"));
  if (v.is_array() && v.size() <= 10) return fail("invalid length 10, expected struct Task with 21 elements");
  if (const Json* rec = TRY(f.optional("recurrence")); rec && !rec->is_null()) t.recurrence = TRY(read_recurrence(*rec));
  if (v.is_array() && v.size() <= 11) return fail("invalid length 11, expected struct Task with 21 elements");
  if (const Json* e = TRY(f.optional("energyLevel")); e && !e->is_null()) t.energy_level = TRY(read_variant(*e, kLevels));
  // No length check comes first, so an array of 12 elements gets past priority and status with
  // their defaults and fails at committedFor with "invalid length 14".
  if (const Json* p = TRY(f.optional("priority")); p && !p->is_null()) t.priority = TRY(read_variant(*p, kLevels));
  if (const Json* s = TRY(f.optional("status"))) t.status = TRY(read_variant(*s, kStatus));
  if (v.is_array() && v.size() <= 14) return fail("invalid length 14, expected struct Task with 21 elements");
  t.committed_for = TRY(f.opt_text("committedFor"));
  if (v.is_array() && v.size() <= 15) return fail("invalid length 15, expected struct Task with 21 elements");
  t.commit_order = TRY(f.opt_i64("commitOrder"));
  // Defaults to 0 when left out, but position is required next, so an array of 16 elements still
  // fails, with "invalid length 17".
  if (const Json* c = TRY(f.optional("rescheduleCount"))) t.reschedule_count = TRY(read_i64(*c));
  t.position = TRY(f.text("position"));
  t.created_at = TRY(f.text("createdAt"));
  t.updated_at = TRY(f.text("updatedAt"));
  if (v.is_array() && v.size() <= 20) return fail("invalid length 20, expected struct Task with 21 elements");
  t.deleted_at = TRY(f.opt_text("deletedAt"));
  return t;
}

// Writes the 21 keys in the order read_task reads them, with null for absent optionals. The import
// hashes this output, so a changed key, order or null changes the task digest.
Json task_json(const Task& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["workspaceId"] = t.workspace_id;
  j["ownerId"] = t.owner_id;
  j["bucketId"] = t.bucket_id;
  j["parentId"] = opt(t.parent_id);
  j["title"] = t.title;
  j["description"] = t.description;
  j["dueDate"] = opt(t.due_date);
  j["scheduledAt"] = opt(t.scheduled_at);
  j["durationMinutes"] = opt(t.duration_minutes);
  j["recurrence"] = t.recurrence ? recurrence_json(*t.recurrence) : Json(nullptr);
  j["energyLevel"] = opt(t.energy_level);
  j["priority"] = opt(t.priority);
  j["status"] = t.status;
  j["committedFor"] = opt(t.committed_for);
  j["commitOrder"] = opt(t.commit_order);
  j["rescheduleCount"] = t.reschedule_count;
  j["position"] = t.position;
  j["createdAt"] = t.created_at;
  j["updatedAt"] = t.updated_at;
  j["deletedAt"] = opt(t.deleted_at);
  return j;
}

// Keeps the order of the vector, so the same tasks in another order give another text and another
// digest.
std::string write_task_list(const std::vector<Task>& tasks) {
  Json a = Json::array();
  for (const auto& t : tasks) a.push_back(task_json(t));
  return json_text(a);
}

}  // namespace tevra
