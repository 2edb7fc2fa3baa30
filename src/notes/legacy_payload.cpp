/*
 * Turns the import payload and the stored buckets, tags and tag links into structs, and writes
 * buckets and tags back as JSON lists. The record readers take their fields in a fixed order from
 * either an object or an array. The workspace loader runs such a reader over a whole table and
 * then keeps the rows of one workspace.
 */
#include "notes/legacy_payload.h"

#include <fmt/format.h>

#include "notes/stored_json.h"
#include "util/json_read.h"

namespace tevra {

namespace {

// An absent value becomes an explicit null, so the key stays in the written object.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Array-form reading where trailing defaulted fields may be left off: the error names the position
// of the first missing field without a default.
struct Positional {
  // Held by reference, so the value must outlive this helper.
  const Json& v;
  std::string_view record;
  std::size_t count;
  // Objects pass untouched. On a Bucket array of 5 elements, need(6) fails with "invalid length
  // 6": the number is the position asked for, not the array's size.
  Status need(std::size_t pos) const {
    if (v.is_array() && v.size() <= pos) {
      return fail(fmt::format("invalid length {}, expected struct {} with {} elements", pos, record, count));
    }
    return {};
  }
};

template <class T, class Reader>
Result<std::vector<T>> load_workspace(KvStore& store, std::string_view table, std::string_view ws, Reader reader) {
  auto all = TRY(read_stored_records<T>(store, "notes", table, reader));
  // The workspace is known only once a record is read, so rows of other workspaces are read too
  // and dropped here.
  std::erase_if(all, [&](const T& r) { return r.workspace_id != ws; });
  return all;
}

}  // namespace

// Both accepted shapes end in one pointer to the notes array, which a single loop then reads. The
// first unreadable note fails the whole payload, unlike stored rows, which are skipped. Other
// members of an object are ignored.
Result<LegacyPayload> read_legacy_payload(const Json& v) {
  const Json* notes = nullptr;
  if (v.is_object()) {
    auto it = v.find("notes");
    if (it == v.end()) return fail("missing field `notes`");
    notes = &*it;
  } else if (v.is_array()) {
    if (v.empty()) return fail("invalid length 0, expected struct LegacyPayload with 1 element");
    if (v.size() > 1) return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    notes = &v[0];
  } else {
    return fail(invalid_type(v, "struct LegacyPayload"));
  }
  if (!notes->is_array()) return fail(invalid_type(*notes, "a sequence"));
  LegacyPayload p;
  p.notes.reserve(notes->size());
  for (const auto& n : *notes) p.notes.push_back(TRY(read_note_meta(n)));
  return p;
}

Result<Bucket> read_bucket(const Json& v) {
  auto r = TRY(FieldReader::open(v, "Bucket", 10));
  Positional pos{v, "Bucket", 10};
  Bucket b;
  b.id = TRY(r.text("id"));
  b.workspace_id = TRY(r.text("workspaceId"));
  b.owner_id = TRY(r.text("ownerId"));
  b.name = TRY(r.text("name"));
  // When the field is left out, is_system keeps its default of false.
  if (const Json* s = TRY(r.next("isSystem"))) b.is_system = TRY(read_bool(*s));
  b.group = TRY(r.opt_text("group"));
  // Six fields come before position, so its index is 6; adding or moving a field means changing
  // this number.
  TRY(pos.need(6));
  b.position = TRY(r.text("position"));
  b.created_at = TRY(r.text("createdAt"));
  b.updated_at = TRY(r.text("updatedAt"));
  // deletedAt may be null but may not be left off an array, so its presence is checked before
  // opt_text reads it.
  TRY(pos.need(9));
  b.deleted_at = TRY(r.opt_text("deletedAt"));
  return b;
}

Result<Tag> read_tag(const Json& v) {
  auto r = TRY(FieldReader::open(v, "Tag", 8));
  Positional pos{v, "Tag", 8};
  Tag t;
  t.id = TRY(r.text("id"));
  t.workspace_id = TRY(r.text("workspaceId"));
  t.owner_id = TRY(r.text("ownerId"));
  t.name = TRY(r.text("name"));
  // color is the fifth element, index 4. It is nullable, yet an array that ends after name is
  // refused here.
  TRY(pos.need(4));
  t.color = TRY(r.opt_text("color"));
  t.created_at = TRY(r.text("createdAt"));
  t.updated_at = TRY(r.text("updatedAt"));
  TRY(pos.need(7));
  t.deleted_at = TRY(r.opt_text("deletedAt"));
  return t;
}

// All six fields are plain required texts, so no extra position checks are made.
Result<TagLink> read_tag_link(const Json& v) {
  auto r = TRY(FieldReader::open(v, "TagLink", 6));
  TagLink l;
  l.id = TRY(r.text("id"));
  l.workspace_id = TRY(r.text("workspaceId"));
  l.tag_id = TRY(r.text("tagId"));
  l.entity_type = TRY(r.text("entityType"));
  l.entity_id = TRY(r.text("entityId"));
  l.created_at = TRY(r.text("createdAt"));
  return l;
}

// The import hashes this text, so the key order and the explicit nulls are part of the digest.
// Moving, renaming or omitting a key changes the checksum for the same data.
std::string write_bucket_list(const std::vector<Bucket>& buckets) {
  Json a = Json::array();
  for (const auto& b : buckets) {
    Json j = Json::object();
    j["id"] = b.id;
    j["workspaceId"] = b.workspace_id;
    j["ownerId"] = b.owner_id;
    j["name"] = b.name;
    j["isSystem"] = b.is_system;
    j["group"] = opt(b.group);
    j["position"] = b.position;
    j["createdAt"] = b.created_at;
    j["updatedAt"] = b.updated_at;
    j["deletedAt"] = opt(b.deleted_at);
    a.push_back(std::move(j));
  }
  return json_text(a);
}

// Also hashed by the import, so the key order matters here as well; no tags at all give "[]".
std::string write_tag_list(const std::vector<Tag>& tags) {
  Json a = Json::array();
  for (const auto& t : tags) {
    Json j = Json::object();
    j["id"] = t.id;
    j["workspaceId"] = t.workspace_id;
    j["ownerId"] = t.owner_id;
    j["name"] = t.name;
    j["color"] = opt(t.color);
    j["createdAt"] = t.created_at;
    j["updatedAt"] = t.updated_at;
    j["deletedAt"] = opt(t.deleted_at);
    a.push_back(std::move(j));
  }
  return json_text(a);
}

// The tables are read one after another, and the first that fails ends the load, so a caller never
// gets a partly filled result.
Result<LegacyTaskData> load_legacy_task_data(KvStore& store, std::string_view ws) {
  LegacyTaskData d;
  d.buckets = TRY(load_workspace<Bucket>(store, "buckets", ws, read_bucket));
  d.tasks = TRY(load_workspace<Task>(store, "tasks", ws, read_task));
  d.tags = TRY(load_workspace<Tag>(store, "tags", ws, read_tag));
  d.tag_links = TRY(load_workspace<TagLink>(store, "tag_links", ws, read_tag_link));
  return d;
}

}  // namespace tevra
