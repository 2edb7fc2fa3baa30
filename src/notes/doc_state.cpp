/*
 * Reads and writes the stored document state of a note: a snapshot, the id of the last compacted
 * update, and the updates themselves. Loading first compares the workspace of the note's node with
 * the one requested, and only then reads the state. The base64 contents pass through as text
 * without being decoded.
 */
#include "notes/doc_state.h"

#include <fmt/format.h>

#include "notes/note_meta.h"
#include "notes/stored_json.h"
#include "util/json_read.h"

namespace tevra {

namespace {

// The array check gives a short array its own message with the actual length; 5 elements yield
// "invalid length 5, expected struct NoteCrdtUpdate with 7 elements".
Result<NoteCrdtUpdate> read_update(const Json& v) {
  if (v.is_array() && v.size() < 7) {
    return fail(fmt::format("invalid length {}, expected struct NoteCrdtUpdate with 7 elements", v.size()));
  }
  auto r = TRY(FieldReader::open(v, "NoteCrdtUpdate", 7));
  NoteCrdtUpdate u;
  u.idempotency_key = TRY(r.text("idempotencyKey"));
  u.workspace_id = TRY(r.text("workspaceId"));
  u.note_id = TRY(r.text("noteId"));
  u.client_id = TRY(r.text("clientId"));
  u.client_seq = TRY(r.i64("clientSeq"));
  u.update_b64 = TRY(r.text("updateB64"));
  u.created_at = TRY(r.text("createdAt"));
  return u;
}

// Only the workspace of a stored node matters here; the rest of the node is not read.
Result<std::string> read_node_workspace(const Json& v) {
  // An object that has the field is answered directly, so faults elsewhere in the node do not
  // matter. Other shapes go through the full node reader, which also supplies the error.
  if (v.is_object()) {
    auto it = v.find("workspaceId");
    if (it != v.end()) return read_string(*it);
  }
  auto node = TRY(read_note_meta(v));
  return node.workspace_id;
}

}  // namespace

Result<NoteDocState> read_note_doc_state(const Json& v) {
  if (v.is_array() && v.size() < 3) {
    return fail(fmt::format("invalid length {}, expected struct NoteDocState with 3 elements", v.size()));
  }
  auto r = TRY(FieldReader::open(v, "NoteDocState", 3));
  NoteDocState s;
  s.snapshot_b64 = TRY(r.text("snapshotB64"));
  s.last_compacted_update_id = TRY(r.i64("lastCompactedUpdateId"));
  const Json* updates = TRY(r.required("updates"));
  if (!updates->is_array()) return fail(invalid_type(*updates, "a sequence"));
  // One unreadable update fails the whole state, so a caller does not get a history with a silent
  // gap. The stored order is kept.
  for (const auto& u : *updates) s.updates.push_back(TRY(read_update(u)));
  return s;
}

// The keys must stay the same as those in read_note_doc_state and read_update, or a state written
// from this JSON could not be read back.
Json note_doc_state_json(const NoteDocState& s) {
  Json j = Json::object();
  j["snapshotB64"] = s.snapshot_b64;
  j["lastCompactedUpdateId"] = s.last_compacted_update_id;
  Json updates = Json::array();
  for (const auto& u : s.updates) {
    Json o = Json::object();
    o["idempotencyKey"] = u.idempotency_key;
    o["workspaceId"] = u.workspace_id;
    o["noteId"] = u.note_id;
    o["clientId"] = u.client_id;
    o["clientSeq"] = u.client_seq;
    o["updateB64"] = u.update_b64;
    o["createdAt"] = u.created_at;
    updates.push_back(std::move(o));
  }
  j["updates"] = std::move(updates);
  return j;
}

Result<NoteDocState> load_note_doc_state(KvStore& store, std::string_view ws, std::string_view note_id) {
  // The state is keyed by note id alone: without this check, access to one workspace would open
  // the documents of every other.
  auto node_ws = TRY(read_stored_record<std::string>(store, "notes_nodes", note_id, read_node_workspace));
  if (node_ws && *node_ws != ws) return fail("Forbidden");
  auto state = TRY(read_stored_record<NoteDocState>(store, "notes_doc_state", note_id, read_note_doc_state));
  // A note without stored state yields an empty snapshot, id 0 and no updates, so callers need no
  // separate case for it.
  return state ? std::move(*state) : NoteDocState{};
}

}  // namespace tevra
