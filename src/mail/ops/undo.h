#pragma once
// Taking an operation back: rows not yet run are dropped, rows already run get
// reverse rows; the local state returns to the recorded image either way.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mail/ops/apply_op.h"

namespace tevra::ops {

struct UndoOutcome {
  enum class Kind { NothingFound, NothingQueued, Reversed };
  Kind kind = Kind::NothingFound;
  std::string action_id;                // Reversed: the fresh id of the reverse rows
  std::vector<std::string> op_ids;      // Reversed: the reverse rows
  std::int64_t at_ms = 0;
};

// The re-classification image of an action, kept by the rule job: takes it back
// inside the transaction and answers whether one was found. Empty: none is looked for.
using RetabUndoHook = std::function<StoreResult<bool>(sqlite::Connection&, const std::string& action_id)>;

[[nodiscard]] OpKind reverse_kind(OpKind kind);
// The reverse of a row's steps, last first; destinations are read from the store.
[[nodiscard]] StoreResult<std::vector<Step>> reverse_steps(sqlite::Connection& conn, const std::vector<Step>& steps);

// Takes the store's writer lock itself. A row of the action that can't be read fails the undo with
// "corrupt op row: …" before anything is written; rows of other actions never stop it.
[[nodiscard]] StoreResult<UndoOutcome> undo_op(MailStore& store, const std::string& action_id, std::int64_t now_ms,
                                               const SnoozeReplyTracker& track_snooze_reply = {},
                                               const RetabUndoHook& retab_undo = {});

}  // namespace tevra::ops
