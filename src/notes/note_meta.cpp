/*
 * Converts notes between JSON and NoteMeta and loads those of one workspace. The same reader
 * serves the incoming payload and the stored rows, and the same writer produces both the stored
 * form and the text behind the import's digest.
 */
#include "notes/note_meta.h"

#include <fmt/format.h>

#include "notes/stored_json.h"
#include "util/json_read.h"

namespace tevra {

namespace {
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

Result<NoteMeta> read_note_meta(const Json& v) {
  // An array must have exactly 14 elements, so nullable fields such as parentId need no position
  // checks of their own.
  if (v.is_array() && v.size() != 14) {
    return fail(fmt::format("invalid length {}, expected struct NoteMeta with 14 elements", v.size()));
  }
  auto r = TRY(FieldReader::open(v, "NoteMeta", 14));
  NoteMeta n;
  n.id = TRY(r.text("id"));
  n.workspace_id = TRY(r.text("workspaceId"));
  n.owner_id = TRY(r.text("ownerId"));
  n.parent_id = TRY(r.opt_text("parentId"));
  n.title = TRY(r.text("title"));
  n.icon = TRY(r.opt_text("icon"));
  n.kind = TRY(r.text("kind"));
  n.tags = TRY(r.text_list("tags"));
  n.is_pinned = TRY(r.boolean("isPinned"));
  n.position = TRY(r.text("position"));
  n.is_archived = TRY(r.boolean("isArchived"));
  n.created_at = TRY(r.text("createdAt"));
  n.updated_at = TRY(r.text("updatedAt"));
  n.deleted_at = TRY(r.opt_text("deletedAt"));
  return n;
}

// Changing the keys, their order or the nulls alters both newly stored rows and the notes
// checksum.
Json note_meta_json(const NoteMeta& n) {
  Json j = Json::object();
  j["id"] = n.id;
  j["workspaceId"] = n.workspace_id;
  j["ownerId"] = n.owner_id;
  j["parentId"] = opt(n.parent_id);
  j["title"] = n.title;
  j["icon"] = opt(n.icon);
  j["kind"] = n.kind;
  j["tags"] = n.tags;
  j["isPinned"] = n.is_pinned;
  j["position"] = n.position;
  j["isArchived"] = n.is_archived;
  j["createdAt"] = n.created_at;
  j["updatedAt"] = n.updated_at;
  j["deletedAt"] = opt(n.deleted_at);
  return j;
}

// Keeps the given order; no notes give an empty array, not null.
Json note_metas_json(const std::vector<NoteMeta>& notes) {
  Json a = Json::array();
  for (const auto& n : notes) a.push_back(note_meta_json(n));
  return a;
}

Result<std::vector<NoteMeta>> load_note_metas(KvStore& store, std::string_view ws) {
  auto all = TRY(read_stored_records<NoteMeta>(store, "notes", "notes_nodes", read_note_meta));
  // Filtering follows the reading, so each call walks the whole table, whatever the workspace's
  // size.
  std::erase_if(all, [&](const NoteMeta& n) { return n.workspace_id != ws; });
  return all;
}

}  // namespace tevra
