#pragma once
// The progress of a move made by COPY, between the row's stored plan and the step the server runs:
// the marks the plan keeps go to the step by source UID, and the step's new marks go back into the
// plan, each write its own transaction, before the step's next command is sent, so a kill or a lost
// connection leaves the row saying how far its copies got.
#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "mail/host/imap_adapters.h"
#include "mail/ops/op_records.h"
#include "mail/store/mail_store.h"

namespace tevra {

// Gives a move step's job its messages' Message-IDs, the marks its plan keeps and the target's next
// UID as last synced, and has it keep its marks in the row. `step` is the row's `index`th step;
// `resolved_uids` its targets' UIDs now, in target order.
[[nodiscard]] StoreResult<void> add_copy_progress(MailStore& store, const ops::OpRow& row, std::size_t index,
                                                  const std::vector<std::int64_t>& resolved_uids, ImapStepJob& job);

// Writes marks (none clears one) on targets of the row's `index`th step, by their place in it.
// False, nothing written, when the row is no longer in flight or its plan no longer has that move.
[[nodiscard]] StoreResult<bool> keep_copy_marks(MailStore& store, const std::string& row_id, std::size_t index,
                                                const std::map<std::size_t, std::optional<ops::CopyMark>>& marks);

}  // namespace tevra
