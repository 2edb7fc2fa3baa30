#pragma once
// Operation rows of the `ops` table and the records kept inside them: the
// kinds, the plan (`Args`), the local effect, the server steps and the undo
// image. One writer and one strict reader per stored text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mail/store/error.h"
#include "mail/store/sqlite/sqlite.h"

namespace tevra::ops {

enum class OpKind {
  Done, Undone, Move, Delete, Restore, MarkRead, MarkUnread, Pin, Unpin, Snooze, Unsnooze,
  Mute, Unmute, Spam, NotSpam, LabelAdd, LabelRemove, BlockSender,
};
inline constexpr std::size_t kOpKindCount = 18;

[[nodiscard]] std::string_view op_kind_name(OpKind kind);
// Exact, case-sensitive match of a kind name.
[[nodiscard]] std::optional<OpKind> parse_op_kind(std::string_view text);
// The 18 names in declaration order.
[[nodiscard]] const std::vector<std::string_view>& op_kind_names();

inline constexpr std::uint32_t kFlagSeen = 1;

struct Effect {
  std::vector<std::string> remove_from;
  bool remove_all = false;
  std::optional<std::string> add_to;
  std::vector<std::int64_t> moved;
  std::uint32_t flag_on = 0;
  std::uint32_t flag_off = 0;
  std::optional<bool> pinned;
  std::optional<bool> muted;
  bool snooze_set = false;
  std::optional<std::int64_t> snooze_until;
  bool operator==(const Effect&) const = default;
};

struct StepAction {
  enum class Type { AddFlags, RemoveFlags, MoveTo, CopyTo };
  Type type = Type::AddFlags;
  std::uint32_t bits = 0;      // AddFlags, RemoveFlags
  std::string mailbox_id;      // MoveTo, CopyTo
  std::string path;            // MoveTo, CopyTo
  bool operator==(const StepAction&) const = default;
};

// How far a move made by COPY got with one message, kept so that a retry goes on from there: its
// COPY went and no answer came (the server may hold the copy), or the COPY was answered (the copy is
// made, with its UID where the server said it).
struct CopyMark {
  enum class State { sent, made };
  State state = State::sent;
  std::int64_t at_ms = 0;              // sent: when the COPY first went
  std::optional<std::int64_t> floor;   // sent: the target's next UID as last synced; older copies lie below
  std::optional<std::int64_t> uid;     // made: the copy's UID in the target
  bool operator==(const CopyMark&) const = default;
};

struct Target {
  std::int64_t msg = 0;
  std::optional<std::string> rfc;
  std::optional<std::int64_t> uid;
  std::optional<CopyMark> copy;
  bool operator==(const Target&) const = default;
};

struct Step {
  std::string mailbox_id;
  std::string path;
  std::optional<std::int64_t> uidvalidity;
  StepAction action;
  std::vector<Target> targets;
  bool operator==(const Step&) const = default;
};

struct ThreadState {
  bool pinned = false;
  bool muted = false;
  std::optional<std::int64_t> snoozed_until_ms;
  bool operator==(const ThreadState&) const = default;
};

struct MessageFlags {
  std::int64_t id = 0;
  std::uint32_t flags = 0;
  bool operator==(const MessageFlags&) const = default;
};

struct Membership {
  std::string mailbox_id;
  std::int64_t uid = 0;  // zero or negative: provisional, not yet on the server
  std::int64_t message_id = 0;
  std::optional<std::int64_t> modseq;
  bool operator==(const Membership&) const = default;
};

struct ThreadSnap {
  std::string id;
  std::string account_id;
  std::optional<ThreadState> state;  // none: the thread had no `threads` row
  std::vector<MessageFlags> messages;
  std::vector<Membership> memberships;
  bool operator==(const ThreadSnap&) const = default;
};

using Snapshot = std::vector<ThreadSnap>;

struct Args {
  std::string action;  // the operation id shared by all rows of one operation
  bool system = false;
  std::optional<Effect> effect;
  std::optional<Snapshot> revert_to;
  std::vector<Step> steps;
  bool operator==(const Args&) const = default;
};

struct OpRow {
  std::string id;
  std::string account_id;
  std::string kind;  // as stored; convert with parse_op_kind
  std::vector<std::string> thread_ids;
  Args args;
  std::optional<Snapshot> undo;
  std::string state;
  std::int64_t attempts = 0;
  std::int64_t not_before_ms = 0;
  std::int64_t created_at_ms = 0;
};

// Writers: compact JSON, every key written. Failures read "ops json: …".
[[nodiscard]] StoreResult<std::string> args_to_json(const Args& args);
[[nodiscard]] StoreResult<std::string> snapshot_to_json(const Snapshot& threads);
[[nodiscard]] StoreResult<std::string> thread_ids_to_json(const std::vector<std::string>& ids);

// Readers: failures read "corrupt op row: …".
[[nodiscard]] StoreResult<std::vector<std::string>> parse_thread_ids_json(std::string_view text);
[[nodiscard]] StoreResult<Args> parse_args_json(std::string_view text);
[[nodiscard]] StoreResult<Snapshot> parse_snapshot_json(std::string_view text);

// A row of the `query_ops` column list.
[[nodiscard]] StoreResult<OpRow> read_op_row(const sqlite::Statement& row);

using SqlValue = std::variant<std::int64_t, std::string>;

// The strict form: the first row that can't be read fails the call. `filter` is
// one of the fixed condition texts of the callers, never outside input.
[[nodiscard]] StoreResult<std::vector<OpRow>> query_ops(sqlite::Connection& conn, std::string_view filter,
                                                        const std::vector<SqlValue>& values = {});

// A row whose stored texts can't be read: its id and the reader's message.
struct UnreadableOp {
  std::string id;
  std::string error;
};
struct OpScan {
  std::vector<OpRow> rows;
  std::vector<UnreadableOp> unreadable;
};
// As query_ops, but an unreadable row is set aside instead of failing the call,
// so one damaged row can't stall the work of every other. The program's readers
// of operation rows go through here.
[[nodiscard]] StoreResult<OpScan> scan_ops(sqlite::Connection& conn, std::string_view filter,
                                           const std::vector<SqlValue>& values = {});

}  // namespace tevra::ops
