/*
 * Answers the list of a workspace's notes and the document state of a single note. Both commands
 * must pass require_module_access under their own action name before they load anything from the
 * key-value store.
 */
#include "commands/notes.h"

#include "notes/access_gate.h"
#include "notes/doc_state.h"
#include "notes/note_meta.h"
#include "shared/app_state.h"

namespace tevra::commands {

boost::asio::awaitable<Result<Json>> notes_list(ipc::Invocation inv) {
  auto state = CO_TRY(inv.state<AppState>("state"));
  auto workspace_id = CO_TRY(inv.text("workspaceId"));
  CO_TRY(require_module_access(*state, workspace_id, "list"));
  auto notes = CO_TRY(load_note_metas(*state->kv_store, workspace_id));
  co_return note_metas_json(notes);
}

boost::asio::awaitable<Result<Json>> notes_get_doc_state(ipc::Invocation inv) {
  auto state = CO_TRY(inv.state<AppState>("state"));
  auto workspace_id = CO_TRY(inv.text("workspaceId"));
  auto note_id = CO_TRY(inv.text("noteId"));
  auto user = CO_TRY(require_module_access(*state, workspace_id, "get_doc_state"));
  auto doc = load_note_doc_state(*state->kv_store, workspace_id, note_id);
  // The user has passed the module check by now, so this records a refusal of the note itself. The
  // error is not consumed: the next line still returns it.
  if (!doc && doc.error() == "Forbidden") record_notes_refusal(*state->kv_store, workspace_id, user, "get_doc_state");
  co_return note_doc_state_json(CO_TRY(std::move(doc)));
}

}  // namespace tevra::commands
