#pragma once
// One node of a workspace's notes tree, its JSON form, and the reading of a workspace's nodes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv_store/kv_store.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

struct NoteMeta {
  std::string id;
  std::string workspace_id;
  std::string owner_id;
  std::optional<std::string> parent_id;
  std::string title;
  std::optional<std::string> icon;
  std::string kind;
  std::vector<std::string> tags;
  bool is_pinned = false;
  std::string position;
  bool is_archived = false;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
};

[[nodiscard]] Result<NoteMeta> read_note_meta(const Json& value);
// All fourteen keys in order, null for an absent optional value.
[[nodiscard]] Json note_meta_json(const NoteMeta& note);
[[nodiscard]] Json note_metas_json(const std::vector<NoteMeta>& notes);

// The workspace's nodes in ascending id order. An unreadable node of any workspace is skipped with a
// "[notes] " line; only a table that can't be read fails the call.
[[nodiscard]] Result<std::vector<NoteMeta>> load_note_metas(KvStore& store, std::string_view workspace_id);

}  // namespace tevra
