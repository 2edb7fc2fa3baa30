#pragma once
// Who may read a workspace's notes: the user's active membership role, raised by a per-user access
// list. Refusals are written to the audit log.
#include <string>
#include <string_view>

#include "kv_store/kv_store.h"
#include "util/result.h"

namespace tevra {

struct AppState;

// The signed-in user's id when they may view the workspace's notes; else "Not authenticated",
// "Forbidden", or the store's or reader's message.
[[nodiscard]] Result<std::string> require_module_access(AppState& state, std::string_view workspace_id,
                                                        std::string_view action);

// An unreadable membership or access-list record grants nothing and is skipped with a "[notes] " line;
// only a store that can't be read fails the check.
[[nodiscard]] Result<bool> can_view_notes(KvStore& store, std::string_view workspace_id, std::string_view user_id);

// Writes one "acl_forbidden" record; a failed write is ignored.
void record_notes_refusal(KvStore& store, std::string_view workspace_id, std::string_view user_id,
                          std::string_view action);

}  // namespace tevra
