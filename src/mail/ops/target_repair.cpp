/*
 * Revisits queued operations once the sync has changed the stored mail. One path fills in missing
 * UIDs and then replays each row's local image; the other moves pending plans on one mailbox to
 * its new UIDVALIDITY or marks them failed. Both scan the ops rows, hand each step to the sync's
 * resolver in plain form, and write a plan back only when it changed.
 */
#include "mail/ops/target_repair.h"

#include <algorithm>

#include "mail/ops/apply_op.h"
#include "mail/ops/restore.h"

namespace tevra::ops {

RepairStep repair_step(const Step& step) {
  RepairStep out{step.mailbox_id, step.path, step.uidvalidity, {}};
  out.targets.reserve(step.targets.size());
  for (const Target& t : step.targets) out.targets.push_back(RepairTarget{t.msg, t.rfc, t.uid});
  return out;
}

namespace {

StoreResult<void> write_plan(sqlite::Connection& conn, const std::string& id, const Args& args) {
  const std::string json = TRY(args_to_json(args));
  auto st = TRY(conn.cached("UPDATE ops SET args_json = ?2 WHERE id = ?1"));
  st.bind(1, id).bind(2, json);
  TRY(st.run());
  return {};
}

// The row's local image, again: its effect, or for a reverse row the image it restores.
StoreResult<void> reapply(sqlite::Connection& conn, const OpRow& row) {
  // An effect wins over a revert image; a row with neither changes nothing locally.
  if (row.args.effect) return apply_effect(conn, row.account_id, row.thread_ids, *row.args.effect);
  if (row.args.revert_to) return restore_snapshot(conn, *row.args.revert_to);
  return {};
}

// One target without a UID is enough to have the whole step resolved again.
bool missing_uid(const Step& step) {
  return std::any_of(step.targets.begin(), step.targets.end(), [](const Target& t) { return !t.uid; });
}

}  // namespace

StoreResult<void> resolve_pending_op_targets(MailStore& store) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  TRY(resolve_pending_op_targets_on(*conn));
  TRY(tx.commit());
  return {};
}

StoreResult<void> resolve_pending_op_targets_on(sqlite::Connection& conn) {
  OpScan scan = TRY(scan_ops(conn, "state IN ('pending', 'in_flight')"));
  for (OpRow& row : scan.rows) {
    bool changed = false;
    for (Step& step : row.args.steps) {
      if (!missing_uid(step)) continue;
      const UidResolution r = TRY(resolve_target_uid(conn, row.account_id, repair_step(step)));
      const auto* resolved = std::get_if<UidResolved>(&r);
      if (!resolved) continue;  // waiting or failed: the executor decides
      // The shorter length bounds the copy: with three targets and two UIDs, the third target
      // stays as it was.
      const std::size_t n = std::min(resolved->uids.size(), step.targets.size());
      for (std::size_t i = 0; i < n; ++i) step.targets[i].uid = resolved->uids[i];
      // A UID only has meaning together with its mailbox's UIDVALIDITY, so both are replaced
      // together.
      step.uidvalidity = resolved->mailbox.uidvalidity;
      changed = true;
    }
    if (changed) TRY(write_plan(conn, row.id, row.args));
    // Runs even when no UID changed, since the sync may have overwritten the local image of a row
    // whose plan was already complete.
    TRY(reapply(conn, row));
  }
  return {};
}

StoreResult<std::vector<std::string>> rebind_ops_after_reset(MailStore& store, const std::string& mailbox_id) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  OpScan scan = TRY(scan_ops(*conn, "state = 'pending'"));
  std::vector<std::string> failed;
  for (OpRow& row : scan.rows) {
    std::optional<std::string> failure;
    bool changed = false;
    for (Step& step : row.args.steps) {
      // The first failure settles the whole row, so later steps are not resolved.
      if (failure) break;
      if (step.mailbox_id != mailbox_id) continue;
      const UidResolution r = TRY(resolve_target_uid(*conn, row.account_id, repair_step(step)));
      if (const auto* resolved = std::get_if<UidResolved>(&r)) {
        // The step already carries the current UIDVALIDITY, so its UIDs still hold.
        if (resolved->mailbox.uidvalidity == step.uidvalidity) continue;
        // UIDs are paired with targets by position, so unequal counts leave no reliable pairing
        // and fail the row.
        if (resolved->uids.size() != step.targets.size()) {
          failure = step.path + " could not be matched after a rebuild";
          continue;
        }
        step.uidvalidity = resolved->mailbox.uidvalidity;
        for (std::size_t i = 0; i < step.targets.size(); ++i) step.targets[i].uid = resolved->uids[i];
        changed = true;
      } else if (std::holds_alternative<UidWaiting>(r)) {
        // A step never tied to a UIDVALIDITY has nothing to go stale and can go on waiting.
        if (!step.uidvalidity) continue;
        auto mailbox = load_repair_mailbox(*conn, step.mailbox_id);
        const std::optional<std::int64_t> now_validity =
            mailbox && *mailbox ? (*mailbox)->uidvalidity : std::optional<std::int64_t>{};
        // With 7 in the step and 9 in the mailbox, the row fails; with 7 in both, it keeps
        // waiting.
        if (now_validity != step.uidvalidity)
          failure = step.path + " was rebuilt on the server and the message is no longer there";
      } else {
        failure = std::get<UidFailed>(r).text;
      }
    }
    // Failure is tested first, so steps already rebound in memory are not written and the stored
    // plan stays as it was.
    if (failure) {
      auto st = TRY(conn->cached("UPDATE ops SET state = 'failed', last_error = ?2 WHERE id = ?1"));
      st.bind(1, row.id).bind(2, *failure);
      TRY(st.run());
      failed.push_back(row.id);
    } else if (changed) {
      TRY(write_plan(*conn, row.id, row.args));
    }
  }
  TRY(tx.commit());
  return failed;
}

}  // namespace tevra::ops
