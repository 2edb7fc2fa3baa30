#pragma once
// The legacy payload handed to the import, and the legacy task data of a workspace.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv_store/kv_store.h"
#include "notes/legacy_tasks.h"
#include "notes/note_meta.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

struct LegacyPayload {
  std::vector<NoteMeta> notes;
};

struct Bucket {
  std::string id;
  std::string workspace_id;
  std::string owner_id;
  std::string name;
  bool is_system = false;
  std::optional<std::string> group;
  std::string position;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
};

struct Tag {
  std::string id;
  std::string workspace_id;
  std::string owner_id;
  std::string name;
  std::optional<std::string> color;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
};

struct TagLink {
  std::string id;
  std::string workspace_id;
  std::string tag_id;
  std::string entity_type;
  std::string entity_id;
  std::string created_at;
};

struct LegacyTaskData {
  std::vector<Bucket> buckets;
  std::vector<Task> tasks;
  std::vector<Tag> tags;
  std::vector<TagLink> tag_links;
};

// The payload as the page sends it: {"notes": [...]} or [[...]].
[[nodiscard]] Result<LegacyPayload> read_legacy_payload(const Json& value);

[[nodiscard]] Result<Bucket> read_bucket(const Json& value);
[[nodiscard]] Result<Tag> read_tag(const Json& value);
[[nodiscard]] Result<TagLink> read_tag_link(const Json& value);
[[nodiscard]] std::string write_bucket_list(const std::vector<Bucket>& buckets);
[[nodiscard]] std::string write_tag_list(const std::vector<Tag>& tags);

// Buckets, tasks, tags and tag links of the workspace. An unreadable record of any workspace is
// skipped with a "[notes] " line; only a table that can't be read fails the load.
[[nodiscard]] Result<LegacyTaskData> load_legacy_task_data(KvStore& store, std::string_view workspace_id);

}  // namespace tevra
