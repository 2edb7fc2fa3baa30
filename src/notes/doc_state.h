#pragma once
// The stored CRDT document state of one note, answered as stored (never interpreted).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kv_store/kv_store.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

struct NoteCrdtUpdate {
  std::string idempotency_key;
  std::string workspace_id;
  std::string note_id;
  std::string client_id;
  std::int64_t client_seq = 0;
  std::string update_b64;
  std::string created_at;
};

struct NoteDocState {
  std::string snapshot_b64;
  std::int64_t last_compacted_update_id = 0;
  std::vector<NoteCrdtUpdate> updates;
};

[[nodiscard]] Result<NoteDocState> read_note_doc_state(const Json& value);
[[nodiscard]] Json note_doc_state_json(const NoteDocState& state);

// The note's state, or the empty state when it has none. A node of that id that belongs to another
// workspace than the one access was granted for answers "Forbidden".
[[nodiscard]] Result<NoteDocState> load_note_doc_state(KvStore& store, std::string_view workspace_id,
                                                       std::string_view note_id);

}  // namespace tevra
