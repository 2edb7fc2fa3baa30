#pragma once
// Keeping waiting operations aimed at the right server messages after a sync:
// target UIDs filled in once the server copies are stored, local effects
// re-applied over what the sync wrote (local wins until sent), and the plans on
// a mailbox whose UIDVALIDITY changed moved to the new UIDs or failed.
#include <string>
#include <vector>

#include "mail/ops/op_records.h"
#include "mail/store/mail_store.h"
#include "mail/sync/op_repair.h"

namespace tevra::ops {

// The plain form the sync's resolver reads, and back.
[[nodiscard]] RepairStep repair_step(const Step& step);

// Pending and in-flight rows of every account, oldest first, in one transaction.
// A row whose stored plan can't be read is left alone.
[[nodiscard]] StoreResult<void> resolve_pending_op_targets(MailStore& store);
// The same inside the caller's transaction on the writer.
[[nodiscard]] StoreResult<void> resolve_pending_op_targets_on(sqlite::Connection& conn);

// Pending rows with a step on `mailbox_id`; answers the ids it marked failed.
[[nodiscard]] StoreResult<std::vector<std::string>> rebind_ops_after_reset(MailStore& store,
                                                                           const std::string& mailbox_id);

}  // namespace tevra::ops
