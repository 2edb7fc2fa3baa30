#include "mail/ops/undo.h"

#include "mail/ops/restore.h"
#include "util/ids.h"

namespace tevra::ops {

OpKind reverse_kind(OpKind kind) {
  switch (kind) {
    case OpKind::Done: return OpKind::Undone;
    case OpKind::Undone: return OpKind::Done;
    case OpKind::Move: return OpKind::Move;
    case OpKind::Delete: return OpKind::Restore;
    case OpKind::Restore: return OpKind::Delete;
    case OpKind::MarkRead: return OpKind::MarkUnread;
    case OpKind::MarkUnread: return OpKind::MarkRead;
    case OpKind::Pin: return OpKind::Unpin;
    case OpKind::Unpin: return OpKind::Pin;
    case OpKind::Snooze: return OpKind::Unsnooze;
    case OpKind::Unsnooze: return OpKind::Snooze;
    case OpKind::Mute: return OpKind::Unmute;
    case OpKind::Unmute: return OpKind::Mute;
    case OpKind::Spam: return OpKind::NotSpam;
    case OpKind::NotSpam: return OpKind::Spam;
    case OpKind::LabelAdd: return OpKind::LabelRemove;
    case OpKind::LabelRemove: return OpKind::LabelAdd;
    case OpKind::BlockSender: return OpKind::Move;
  }
  return OpKind::Move;
}

StoreResult<std::vector<Step>> reverse_steps(sqlite::Connection& conn, const std::vector<Step>& steps) {
  std::vector<Step> out;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const Step& s = *it;
    using T = StepAction::Type;
    if (s.action.type == T::AddFlags || s.action.type == T::RemoveFlags) {
      Step r = s;
      r.action.type = s.action.type == T::AddFlags ? T::RemoveFlags : T::AddFlags;
      out.push_back(std::move(r));
      continue;
    }
    const MailboxRow dest = TRY(load_mailbox(conn, s.action.mailbox_id));
    Step r{dest.id, dest.path, dest.uidvalidity,
           StepAction{dest.role == "all" ? T::CopyTo : T::MoveTo, 0, s.mailbox_id, s.path}, s.targets};
    // The UID in the destination is filled in by the sync; the way back makes copies of its own.
    for (auto& t : r.targets) {
      t.uid.reset();
      t.copy.reset();
    }
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

MailStoreError unreadable_row_error(const UnreadableOp& row) {
  constexpr std::string_view kPrefix = "corrupt op row: ";
  return mail_error_msg(row.error.starts_with(kPrefix) ? row.error : std::string(kPrefix) + row.error);
}

}  // namespace

StoreResult<UndoOutcome> undo_op(MailStore& store, const std::string& action_id, std::int64_t now_ms,
                                 const SnoozeReplyTracker& track_snooze_reply, const RetabUndoHook& retab_undo) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  // json_extract fails the whole statement on the first row that isn't JSON, whatever its action,
  // so it only reads rows that are. A row that isn't is this action's when it holds the quoted id
  // (a fresh UUID): it is found, to be answered for below, rather than left out in silence.
  const OpScan scan = TRY(scan_ops(*conn,
                                   "CASE WHEN json_valid(args_json) THEN json_extract(args_json, '$.action') = ?1\n"
                                   "       ELSE instr(args_json, json_quote(?1)) > 0 END",
                                   {action_id}));
  // A row of this action that can't be read can't be taken back: nothing is, rather than a part.
  if (!scan.unreadable.empty()) return std::unexpected(unreadable_row_error(scan.unreadable.front()));
  const std::vector<OpRow>& rows = scan.rows;
  const bool retab = retab_undo ? TRY(retab_undo(*conn, action_id)) : false;
  if (rows.empty()) {
    if (!retab) return UndoOutcome{};
    TRY(tx.commit());
    return UndoOutcome{UndoOutcome::Kind::NothingQueued, {}, {}, now_ms};
  }
  UndoOutcome out{UndoOutcome::Kind::NothingQueued, new_id(), {}, now_ms};
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const OpRow& row = *it;
    if (row.kind == "unsnooze" && track_snooze_reply) {
      TRY(track_snooze_reply(*conn, OpKind::Snooze, row.thread_ids));
    }
    const Snapshot image = row.undo.value_or(Snapshot{});
    if (row.state == "pending" || row.state == "failed") {
      auto del = TRY(conn->cached("DELETE FROM ops WHERE id = ?1"));
      del.bind(1, row.id);
      TRY(del.run());
      TRY(restore_snapshot(*conn, image));
      continue;
    }
    const Snapshot current = TRY(snapshot_threads(*conn, row.account_id, row.thread_ids));
    TRY(restore_snapshot(*conn, image));
    auto steps = TRY(reverse_steps(*conn, row.args.steps));
    const Args args{out.action_id, false, std::nullopt, image, std::move(steps)};
    const OpKind kind = reverse_kind(parse_op_kind(row.kind).value_or(OpKind::Move));
    const std::string id = new_id();
    TRY(insert_op(*conn, id, row.account_id, kind, row.thread_ids, args, current, now_ms, now_ms));
    out.op_ids.push_back(id);
  }
  TRY(tx.commit());
  if (out.op_ids.empty()) return UndoOutcome{UndoOutcome::Kind::NothingQueued, {}, {}, now_ms};
  out.kind = UndoOutcome::Kind::Reversed;
  return out;
}

}  // namespace tevra::ops
