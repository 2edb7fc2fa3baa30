#pragma once
// Turning classifier outcomes into operations on their threads: the rule's
// delete, mark-read, label, move and done requests, grouped by kind and target.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/rules/classify.h"
#include "mail/store/mail_store.h"
#include "mail/sync/sync_types.h"

namespace tevra {

// The mailbox of the thread's account named by `name` (trimmed): a path or
// display name in any letter case, or a role name; an exact path wins. None
// when nothing matches or the lookup fails. Locks the reader for its query.
[[nodiscard]] std::optional<std::string> find_target_mailbox(MailStore& store, std::string_view thread_id,
                                                             std::string_view name);

// The requests the outcomes ask for, merged by (kind, target), sorted by kind
// name then target (none first); thread ids once each in first-seen order.
// Kind names: "delete", "mark_read", "label_add", "move", "done"; the target
// is in `mailbox_id`. Takes the store's lock per lookup: the caller must not hold it.
[[nodiscard]] std::vector<SystemOpRequest> resolve_rule_actions(
    const std::vector<std::pair<std::string, ClassifyOutcome>>& items, MailStore& store);

// Blocked, marked read, done or moved: an outcome that needs an operation.
[[nodiscard]] bool outcome_actionable(const ClassifyOutcome& outcome);

}  // namespace tevra
