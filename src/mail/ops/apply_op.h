#pragma once
// The single write path of thread operations: local effect, server plan, undo
// image and `ops` rows, all in one transaction.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/ops/op_records.h"
#include "mail/store/mail_store.h"

namespace tevra::ops {

inline constexpr std::int64_t kUndoWindowMs = 8000;
inline constexpr std::size_t kOpBlockSize = 1000;

struct OpRequest {
  std::optional<std::int64_t> until_ms;
  std::vector<std::string> thread_ids;
  std::optional<std::string> target;
  bool system = false;
  OpKind kind = OpKind::Done;
};

struct ApplyResult {
  std::string action_id;
  std::vector<std::string> op_ids;
  std::int64_t undo_until_ms = 0;
};

struct MailboxRow {
  std::string id;
  std::string path;
  std::string role;
  std::optional<std::int64_t> uidvalidity;
};

// Snooze-until-reply bookkeeping, run first inside the transaction while the
// snooze state is still visible. Provided by the snooze-marker module; empty: skipped.
using SnoozeReplyTracker =
    std::function<StoreResult<void>(sqlite::Connection&, OpKind, const std::vector<std::string>& thread_ids)>;

// Takes the store's writer lock itself; callers must not hold it.
[[nodiscard]] StoreResult<ApplyResult> apply_op(MailStore& store, const OpRequest& request,
                                                const std::string& action_id, std::int64_t now_ms,
                                                const SnoozeReplyTracker& track_snooze_reply = {});

// A fresh action id, then apply_op: the entry point of the command and of the sync's rule actions.
[[nodiscard]] StoreResult<ApplyResult> submit_op(MailStore& store, const OpRequest& request, std::int64_t now_ms,
                                                 const SnoozeReplyTracker& track_snooze_reply = {});

// The pieces below run on the caller's connection inside its transaction.
[[nodiscard]] StoreResult<Snapshot> snapshot_threads(sqlite::Connection& conn, std::string_view account_id,
                                                     const std::vector<std::string>& thread_ids);
[[nodiscard]] StoreResult<MailboxRow> load_mailbox(sqlite::Connection& conn, std::string_view mailbox_id);
[[nodiscard]] StoreResult<std::optional<MailboxRow>> mailbox_by_role(sqlite::Connection& conn,
                                                                     std::string_view account_id,
                                                                     std::string_view role);
[[nodiscard]] StoreResult<MailboxRow> require_mailbox_by_role(sqlite::Connection& conn, std::string_view account_id,
                                                              std::string_view role);
using Plan = std::pair<Effect, std::vector<Step>>;
[[nodiscard]] StoreResult<Plan> plan_move(sqlite::Connection& conn, const Snapshot& snapshots,
                                          const std::optional<MailboxRow>& source, const MailboxRow& destination,
                                          bool copy);
[[nodiscard]] StoreResult<Plan> plan_seen_change(sqlite::Connection& conn, const Snapshot& snapshots, bool seen);
// Plans one kind for one account's threads from their snapshot.
[[nodiscard]] StoreResult<Plan> plan_op(sqlite::Connection& conn, std::string_view account_id,
                                        const OpRequest& request, const Snapshot& snapshots);
[[nodiscard]] StoreResult<void> apply_effect(sqlite::Connection& conn, std::string_view account_id,
                                             const std::vector<std::string>& thread_ids, const Effect& effect);
[[nodiscard]] StoreResult<void> insert_op(sqlite::Connection& conn, const std::string& op_id,
                                          const std::string& account_id, OpKind kind,
                                          const std::vector<std::string>& thread_ids, const Args& args,
                                          const Snapshot& snapshot, std::int64_t not_before_ms,
                                          std::int64_t created_at_ms);
[[nodiscard]] StoreResult<std::vector<MessageFlags>> thread_message_flags(sqlite::Connection& conn,
                                                                          std::string_view account_id,
                                                                          std::string_view thread_id);
[[nodiscard]] StoreResult<std::optional<std::string>> message_rfc_id(sqlite::Connection& conn,
                                                                     std::int64_t message_id);
[[nodiscard]] StoreResult<void> kv_upsert(sqlite::Connection& conn, std::string_view key, std::string_view value);

}  // namespace tevra::ops
