#pragma once
// Running one rule over the stored mail: re-tab the matching threads (with an
// undo image under "retab_undo:<action id>") and queue the rule's operations,
// all under one action id.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/rules/classify_config.h"
#include "mail/store/mail_store.h"
#include "mail/sync/sync_types.h"

namespace tevra {

// The operations side as the rule job sees it. Managed as an application
// state by whoever owns operations; either function may be empty.
struct RuleOpsSeam {
  // Applies one request (at most 500 threads) as a pending operation of the
  // given action id, in its own transaction.
  std::function<StoreResult<void>(MailStore&, const SystemOpRequest&, const std::string& action_id,
                                  std::int64_t now_ms)>
      apply_op;
  // Takes back what the action id queued; the job ignores its outcome.
  std::function<void(MailStore&, const std::string& action_id)> undo_op;
};

inline constexpr std::size_t kRuleBlockThreads = 500;

struct RuleApplyResult {
  std::size_t count = 0;
  std::vector<std::string> op_ids;  // none or the one action id
};

// "rule_not_found" (a store message) for an id the configuration lacks;
// "operations_unavailable" when the rule needs operations and the seam has no
// `apply_op` (checked before anything changes). A failure after changes puts
// back what was done under the action id, then answers the failure.
[[nodiscard]] StoreResult<RuleApplyResult> apply_rule_to_existing(MailStore& store, const ClassifyConfig& config,
                                                                  std::string_view rule_id, bool dry_run,
                                                                  std::int64_t now_ms, const RuleOpsSeam& ops);

// Puts back the tabs recorded under "retab_undo:<action id>" (every message's
// tab, stage and rule id), rebuilds those threads' views and drops the image,
// in one transaction. Nothing to do when there is no image.
[[nodiscard]] StoreResult<void> restore_retab_undo(MailStore& store, std::string_view action_id);
// The same inside the caller's transaction (undo of the action id); true when an image was found.
// An unreadable image fails with "corrupt op row: …" after its deletion, so a rollback keeps it.
[[nodiscard]] StoreResult<bool> restore_retab_undo_on(sqlite::Connection& conn, std::string_view action_id);

}  // namespace tevra
