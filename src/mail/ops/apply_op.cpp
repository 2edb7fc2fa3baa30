/*
 * Carries out a user's or the system's action on mail threads in the local store at once, and
 * queues the matching server work. For each account the threads are first recorded as they stand,
 * then a plan is made from that record, its effect is applied, and a pending row keeps the effect,
 * the server steps and the record for undo. That order matters: after the effect the old
 * memberships and flags are gone. One transaction spans all of it, committed at the very end, so
 * an error on the way returns before any commit.
 */
#include "mail/ops/apply_op.h"

#include <algorithm>
#include <map>

#include "mail/store/thread_views.h"
#include "mail/sync/cursor_store.h"
#include "util/ids.h"

namespace tevra::ops {
namespace {

// A plan without server steps, for what lives only in the store: pin, mute and snooze.
StoreResult<Plan> plain(Effect effect) { return Plan{std::move(effect), {}}; }

// Targets grouped by mailbox id, one step per group in ascending id order.
using TargetGroups = std::map<std::string, std::vector<Target>>;

// Each step carries the mailbox's path and uidvalidity as they are now, because an IMAP UID means
// something only together with its UIDVALIDITY. A mailbox that can't be loaded fails the whole
// plan.
StoreResult<std::vector<Step>> steps_from(sqlite::Connection& conn, const TargetGroups& groups,
                                          const StepAction& action) {
  std::vector<Step> steps;
  for (const auto& [mailbox_id, targets] : groups) {
    const MailboxRow mb = TRY(load_mailbox(conn, mailbox_id));
    steps.push_back(Step{mb.id, mb.path, mb.uidvalidity, action, targets});
  }
  return steps;
}

// The folder that stands for a label. The provider is checked before the target, so an account of
// another kind gets "labels_gmail_only" even when no folder was named; a folder with any role but
// "custom" is refused.
StoreResult<MailboxRow> label_folder(sqlite::Connection& conn, std::string_view account_id,
                                     const OpRequest& request) {
  auto stmt = TRY(conn.cached("SELECT provider FROM accounts WHERE id = ?1"));
  stmt.bind(1, account_id);
  if (!TRY(stmt.step())) return std::unexpected(MailStoreError(sqlite::no_rows_error()));
  const std::string provider = TRY(stmt.get_text(0));
  if (provider != "gmail" && provider != "google_workspace") {
    return std::unexpected(mail_error_msg("labels_gmail_only"));
  }
  if (!request.target) return std::unexpected(mail_error_msg("label needs a folder"));
  MailboxRow folder = TRY(load_mailbox(conn, *request.target));
  if (folder.role != "custom") return std::unexpected(mail_error_msg("not_a_label"));
  return folder;
}

// The archive folder, or the "all" folder for accounts without one. When both are missing, the
// error names "all".
StoreResult<MailboxRow> archive_or_all(sqlite::Connection& conn, std::string_view account_id) {
  auto archive = TRY(mailbox_by_role(conn, account_id, "archive"));
  if (archive) return std::move(*archive);
  return require_mailbox_by_role(conn, account_id, "all");
}

}  // namespace

// An unknown id is an error here, while a mailbox without a uidvalidity is not: the field stays
// empty.
StoreResult<MailboxRow> load_mailbox(sqlite::Connection& conn, std::string_view mailbox_id) {
  auto stmt = TRY(conn.cached("SELECT id, path, role, uidvalidity FROM mailboxes WHERE id = ?1"));
  stmt.bind(1, mailbox_id);
  if (!TRY(stmt.step())) return std::unexpected(mail_error_msg("unknown mailbox " + std::string(mailbox_id)));
  auto id = TRY(stmt.get_text(0));
  auto path = TRY(stmt.get_text(1));
  auto role = TRY(stmt.get_text(2));
  auto uidvalidity = TRY(stmt.get_opt_int64(3));
  return MailboxRow{std::move(id), std::move(path), std::move(role), uidvalidity};
}

// A missing role gives an empty result, not an error, so callers can fall back. When several
// mailboxes share the role, the lowest id wins, which keeps the choice stable.
StoreResult<std::optional<MailboxRow>> mailbox_by_role(sqlite::Connection& conn, std::string_view account_id,
                                                       std::string_view role) {
  auto stmt = TRY(conn.cached("SELECT id FROM mailboxes WHERE account_id = ?1 AND role = ?2 ORDER BY id LIMIT 1"));
  stmt.bind(1, account_id).bind(2, role);
  if (!TRY(stmt.step())) return std::optional<MailboxRow>{};
  const std::string id = TRY(stmt.get_text(0));
  // The id is already copied out, so the statement can end its read before load_mailbox runs its
  // own query.
  stmt.reset();
  return std::optional<MailboxRow>(TRY(load_mailbox(conn, id)));
}

StoreResult<MailboxRow> require_mailbox_by_role(sqlite::Connection& conn, std::string_view account_id,
                                                std::string_view role) {
  auto found = TRY(mailbox_by_role(conn, account_id, role));
  if (!found) return std::unexpected(mail_error_msg("account has no " + std::string(role) + " folder"));
  return std::move(*found);
}

StoreResult<std::vector<MessageFlags>> thread_message_flags(sqlite::Connection& conn, std::string_view account_id,
                                                            std::string_view thread_id) {
  auto stmt = TRY(conn.cached("SELECT id, flags FROM messages WHERE account_id = ?1 AND thread_id = ?2 ORDER BY id"));
  stmt.bind(1, account_id).bind(2, thread_id);
  std::vector<MessageFlags> out;
  while (TRY(stmt.step())) {
    // A damaged flags value (no number) reads as none: the action still reaches the message.
    const auto flags = stmt.get_int64(1);
    out.push_back(MessageFlags{TRY(stmt.get_int64(0)), flags ? static_cast<std::uint32_t>(*flags) : 0u});
  }
  return out;
}

// The text id in messages.message_id; the column of the same name in message_mailboxes holds the
// numeric messages.id instead. A missing row and a row without a text id both give none.
StoreResult<std::optional<std::string>> message_rfc_id(sqlite::Connection& conn, std::int64_t message_id) {
  auto stmt = TRY(conn.cached("SELECT message_id FROM messages WHERE id = ?1"));
  stmt.bind(1, message_id);
  if (!TRY(stmt.step())) return std::optional<std::string>{};
  return TRY(stmt.get_opt_text(0));
}

// The conflict clause relies on `key` being unique in the table; a second write replaces the
// value.
StoreResult<void> kv_upsert(sqlite::Connection& conn, std::string_view key, std::string_view value) {
  auto stmt = TRY(conn.cached(
      "INSERT INTO kv (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  stmt.bind(1, key).bind(2, value);
  TRY(stmt.run());
  return {};
}

// The state before the action: what the planners read and what the op row keeps for undo. It has
// to be taken before apply_effect runs on the same threads.
StoreResult<Snapshot> snapshot_threads(sqlite::Connection& conn, std::string_view account_id,
                                       const std::vector<std::string>& thread_ids) {
  Snapshot out;
  for (const auto& thread : thread_ids) {
    ThreadSnap snap{thread, std::string(account_id), std::nullopt, {}, {}};
    {
      auto stmt = TRY(conn.cached("SELECT pinned, muted, snoozed_until_ms FROM threads WHERE id = ?1"));
      stmt.bind(1, thread);
      // A thread without a row leaves `state` empty, which stays distinct from a row with
      // everything switched off.
      if (TRY(stmt.step())) {
        snap.state = ThreadState{TRY(stmt.get_int64(0)) != 0, TRY(stmt.get_int64(1)) != 0, TRY(stmt.get_opt_int64(2))};
      }
    }
    snap.messages = TRY(thread_message_flags(conn, account_id, thread));
    // From the thread's few messages: the plus keeps the planner off the account's index, which
    // walks every message of the account (0.1 s at 300,000) for each thread of an action.
    auto stmt = TRY(conn.cached(
        "SELECT mm.mailbox_id, mm.uid, mm.message_id, mm.modseq FROM message_mailboxes mm\n"
        "         JOIN messages m ON m.id = mm.message_id\n"
        "         WHERE +m.account_id = ?1 AND m.thread_id = ?2 ORDER BY mm.mailbox_id, mm.uid"));
    stmt.bind(1, account_id).bind(2, thread);
    while (TRY(stmt.step())) {
      auto mailbox = TRY(stmt.get_text(0));
      auto uid = TRY(stmt.get_int64(1));
      auto message = TRY(stmt.get_int64(2));
      auto modseq = TRY(stmt.get_opt_int64(3));
      snap.memberships.push_back(Membership{std::move(mailbox), uid, message, modseq});
    }
    out.push_back(std::move(snap));
  }
  return out;
}

// With a source, only memberships in that mailbox are taken; without one, all except those already
// in the destination. Message 7 with uid 40 in the inbox and uid 12 in the archive, deleted
// without a source, appears once in `moved` but gives two targets, one in each mailbox's step.
StoreResult<Plan> plan_move(sqlite::Connection& conn, const Snapshot& snapshots,
                            const std::optional<MailboxRow>& source, const MailboxRow& destination, bool copy) {
  Effect effect;
  TargetGroups groups;
  for (const auto& snap : snapshots) {
    for (const auto& m : snap.memberships) {
      const bool match = source ? m.mailbox_id == source->id : m.mailbox_id != destination.id;
      if (!match) continue;
      if (std::find(effect.moved.begin(), effect.moved.end(), m.message_id) == effect.moved.end()) {
        effect.moved.push_back(m.message_id);
      }
      // Rows with uid 0 or below are local placeholders written by apply_effect, which the server
      // doesn't know. The message still moves in the store, but no step can name it.
      if (m.uid > 0) {
        groups[m.mailbox_id].push_back(Target{m.message_id, TRY(message_rfc_id(conn, m.message_id)), m.uid});
      }
    }
  }
  StepAction action{copy ? StepAction::Type::CopyTo : StepAction::Type::MoveTo, 0, destination.id, destination.path};
  auto steps = TRY(steps_from(conn, groups, action));
  // Three cases: a move from a source clears only that mailbox, a move without one clears all but
  // the destination, and a copy clears nothing.
  if (source && !copy) effect.remove_from.push_back(source->id);
  effect.remove_all = !source && !copy;
  effect.add_to = destination.id;
  return Plan{std::move(effect), std::move(steps)};
}

// Steps name only the messages whose seen state differs, in each mailbox that holds them with a
// real uid. Threads already in the wanted state give a plan with no steps.
StoreResult<Plan> plan_seen_change(sqlite::Connection& conn, const Snapshot& snapshots, bool seen) {
  std::vector<std::int64_t> changed;
  for (const auto& snap : snapshots) {
    for (const auto& m : snap.messages) {
      if (((m.flags & kFlagSeen) != 0) != seen) changed.push_back(m.id);
    }
  }
  TargetGroups groups;
  for (const auto& snap : snapshots) {
    for (const auto& m : snap.memberships) {
      if (m.uid < 1 || std::find(changed.begin(), changed.end(), m.message_id) == changed.end()) continue;
      groups[m.mailbox_id].push_back(Target{m.message_id, TRY(message_rfc_id(conn, m.message_id)), m.uid});
    }
  }
  StepAction action{seen ? StepAction::Type::AddFlags : StepAction::Type::RemoveFlags, kFlagSeen, {}, {}};
  auto steps = TRY(steps_from(conn, groups, action));
  Effect effect;
  // The effect isn't limited to the changed messages: setting a set bit or clearing a clear one
  // alters nothing.
  effect.flag_on = seen ? kFlagSeen : 0;
  effect.flag_off = seen ? 0 : kFlagSeen;
  return Plan{std::move(effect), std::move(steps)};
}

// Maps each kind of action to a source, a destination and copy or move, or to a store-only effect.
// It only reads the store; a missing folder or argument ends in an error before anything of this
// group has been changed.
StoreResult<Plan> plan_op(sqlite::Connection& conn, std::string_view account_id, const OpRequest& request,
                          const Snapshot& snaps) {
  auto role = [&](std::string_view r) { return require_mailbox_by_role(conn, account_id, r); };
  switch (request.kind) {
    case OpKind::Done: {
      auto src = TRY(role("inbox"));
      auto dst = TRY(archive_or_all(conn, account_id));
      return plan_move(conn, snaps, src, dst, false);
    }
    case OpKind::Undone: {
      auto src = TRY(archive_or_all(conn, account_id));
      auto dst = TRY(role("inbox"));
      // Out of the "all" folder the message is copied, so it stays there and gains the inbox; out
      // of a real archive it is moved.
      return plan_move(conn, snaps, src, dst, src.role == "all");
    }
    case OpKind::Move: {
      auto src = TRY(role("inbox"));
      if (!request.target) return std::unexpected(mail_error_msg("move needs a destination"));
      auto dst = TRY(load_mailbox(conn, *request.target));
      return plan_move(conn, snaps, src, dst, false);
    }
    // No source, so the thread leaves each mailbox it is in, not just the inbox.
    case OpKind::Delete: return plan_move(conn, snaps, std::nullopt, TRY(role("trash")), false);
    case OpKind::Restore: {
      auto src = TRY(role("trash"));
      auto dst = TRY(role("inbox"));
      return plan_move(conn, snaps, src, dst, false);
    }
    case OpKind::MarkRead: return plan_seen_change(conn, snaps, true);
    case OpKind::MarkUnread: return plan_seen_change(conn, snaps, false);
    case OpKind::Pin:
    case OpKind::Unpin: {
      Effect e;
      e.pinned = request.kind == OpKind::Pin;
      return plain(std::move(e));
    }
    case OpKind::Snooze: {
      if (!request.until_ms) return std::unexpected(mail_error_msg("snooze needs a time"));
      Effect e;
      e.snooze_set = true;
      e.snooze_until = request.until_ms;
      return plain(std::move(e));
    }
    case OpKind::Unsnooze: {
      Effect e;
      // snooze_set without a time means "clear the snooze"; without the flag, apply_effect would
      // leave the old time in place.
      e.snooze_set = true;
      return plain(std::move(e));
    }
    case OpKind::Mute:
    case OpKind::Unmute: {
      Effect e;
      e.muted = request.kind == OpKind::Mute;
      return plain(std::move(e));
    }
    case OpKind::Spam: return plan_move(conn, snaps, std::nullopt, TRY(role("spam")), false);
    case OpKind::NotSpam: {
      auto src = TRY(role("spam"));
      auto dst = TRY(role("inbox"));
      return plan_move(conn, snaps, src, dst, false);
    }
    case OpKind::LabelAdd: {
      auto folder = TRY(label_folder(conn, account_id, request));
      auto all = TRY(role("all"));
      // A copy, so the message keeps its place in "all" and gains the label's folder. Messages
      // that aren't in "all" are not matched.
      return plan_move(conn, snaps, all, folder, true);
    }
    case OpKind::LabelRemove: {
      auto folder = TRY(label_folder(conn, account_id, request));
      auto all = TRY(role("all"));
      // Moves from the label's folder to "all". A message that is already in "all" just loses the
      // label's row in the store, since apply_effect files nothing twice.
      return plan_move(conn, snaps, folder, all, false);
    }
    case OpKind::BlockSender: {
      // The request may name a folder; the trash is the default. As with Delete, the threads leave
      // all other mailboxes.
      auto dst = request.target ? TRY(load_mailbox(conn, *request.target)) : TRY(role("trash"));
      return plan_move(conn, snaps, std::nullopt, dst, false);
    }
  }
  return std::unexpected(mail_error_msg("unknown operation kind"));
}

// Works thread by thread in a fixed order: note the messages no mailbox holds, remove memberships
// and change flags, file into the destination, set the thread's own columns, rebuild its views.
// Removals and flags reach all messages of the thread, while `effect.moved` limits only the
// filing. The unfiled ones must be found first, because after the removals a message just taken
// from its only mailbox would look the same.
StoreResult<void> apply_effect(sqlite::Connection& conn, std::string_view account_id,
                               const std::vector<std::string>& thread_ids, const Effect& effect) {
  for (const auto& thread : thread_ids) {
    const auto messages = TRY(thread_message_flags(conn, account_id, thread));
    // A message no mailbox holds is only kept for an operation's undo (see settle_orphan_messages);
    // re-applying a waiting move over the sync must not file it again.
    std::vector<std::int64_t> unfiled;
    if (effect.add_to) {
      for (const auto& m : messages) {
        if (std::find(effect.moved.begin(), effect.moved.end(), m.id) == effect.moved.end()) continue;
        auto s = TRY(conn.cached("SELECT EXISTS (SELECT 1 FROM message_mailboxes WHERE message_id = ?1)"));
        s.bind(1, m.id);
        if (TRY(s.step()) && TRY(s.get_int64(0)) == 0) unfiled.push_back(m.id);
      }
    }
    for (const auto& m : messages) {
      if (effect.remove_all) {
        // Spares a row already in the destination, so its real uid is kept and the filing below
        // finds it. IS NOT also works against NULL, where <> would match no row.
        auto s = TRY(conn.cached("DELETE FROM message_mailboxes WHERE message_id = ?1 AND mailbox_id IS NOT ?2"));
        s.bind(1, m.id).bind(2, effect.add_to);
        TRY(s.run());
      }
      for (const auto& mb : effect.remove_from) {
        auto s = TRY(conn.cached("DELETE FROM message_mailboxes WHERE message_id = ?1 AND mailbox_id = ?2"));
        s.bind(1, m.id).bind(2, mb);
        TRY(s.run());
      }
      if (effect.flag_on != 0) {
        auto s = TRY(conn.cached("UPDATE messages SET flags = flags | ?2 WHERE id = ?1"));
        s.bind(1, m.id).bind(2, static_cast<std::int64_t>(effect.flag_on));
        TRY(s.run());
      }
      if (effect.flag_off != 0) {
        // Clears only the given bits: flags 5 with mask 1 gives 4.
        auto s = TRY(conn.cached("UPDATE messages SET flags = flags & ~?2 WHERE id = ?1"));
        s.bind(1, m.id).bind(2, static_cast<std::int64_t>(effect.flag_off));
        TRY(s.run());
      }
    }
    if (effect.add_to) {
      std::vector<std::int64_t> moved;
      for (const auto& m : messages) {
        if (std::find(effect.moved.begin(), effect.moved.end(), m.id) == effect.moved.end()) continue;
        moved.push_back(m.id);
        if (std::find(unfiled.begin(), unfiled.end(), m.id) != unfiled.end()) continue;
        {
          auto s = TRY(conn.cached(
              "SELECT EXISTS (SELECT 1 FROM message_mailboxes WHERE mailbox_id = ?1 AND message_id = ?2)"));
          s.bind(1, *effect.add_to).bind(2, m.id);
          // Already filed there, so a second row would only duplicate it.
          if (TRY(s.step()) && TRY(s.get_int64(0)) != 0) continue;
        }
        std::int64_t lowest = 0;
        {
          // Picks a placeholder uid below zero and below those in use, as the server's uid isn't
          // known yet. A folder that is empty or holds uids 12 and 40 gives 0, so the new row gets
          // -1; with -3 as the lowest it gets -4. The outer MIN with two arguments is SQLite's
          // scalar form, the inner one the aggregate.
          auto s = TRY(conn.cached(
              "SELECT MIN(0, COALESCE(MIN(uid), 0)) FROM message_mailboxes WHERE mailbox_id = ?1"));
          s.bind(1, *effect.add_to);
          if (TRY(s.step())) lowest = TRY(s.get_int64(0));
        }
        // The destination may be gone from the server since (re-applied over a sync): the row then
        // fails on its own, and the message isn't filed in a folder the store no longer has.
        auto s = TRY(conn.cached(
            "INSERT INTO message_mailboxes (mailbox_id, uid, message_id)\n"
            "SELECT ?1, ?2, ?3 WHERE EXISTS (SELECT 1 FROM mailboxes WHERE id = ?1)"));
        s.bind(1, *effect.add_to).bind(2, lowest - 1).bind(3, m.id);
        TRY(s.run());
      }
      // One whose move had nowhere to file it now is in no mailbox either.
      TRY(settle_orphan_messages(conn, moved));
    }
    if (effect.snooze_set || effect.pinned || effect.muted) {
      {
        // An UPDATE on a missing row changes nothing and reports no error, so the row is made
        // first; an existing one is left as it is.
        auto s = TRY(conn.cached("INSERT OR IGNORE INTO threads (id, account_id) VALUES (?1, ?2)"));
        s.bind(1, thread).bind(2, account_id);
        TRY(s.run());
      }
      // Tests whether a value is given, not whether it is true: unpinning carries false and must
      // still be written. The same goes for `muted`.
      if (effect.pinned) {
        auto s = TRY(conn.cached("UPDATE threads SET pinned = ?2 WHERE id = ?1"));
        s.bind(1, thread).bind(2, *effect.pinned);
        TRY(s.run());
      }
      if (effect.muted) {
        auto s = TRY(conn.cached("UPDATE threads SET muted = ?2 WHERE id = ?1"));
        s.bind(1, thread).bind(2, *effect.muted);
        TRY(s.run());
      }
      if (effect.snooze_set) {
        auto s = TRY(conn.cached("UPDATE threads SET snoozed_until_ms = ?2 WHERE id = ?1"));
        s.bind(1, thread).bind(2, effect.snooze_until);
        TRY(s.run());
      }
    }
    // Last for each thread, so the views are built from the new memberships, flags and thread
    // columns.
    TRY(rebuild_thread_views(conn, thread));
  }
  return {};
}

// Writes the pending row that stands for one account's share of an action. `snapshot` must be the
// state before the effect, as it becomes the undo data; `not_before_ms` is the earliest time set
// for the op.
StoreResult<void> insert_op(sqlite::Connection& conn, const std::string& op_id, const std::string& account_id,
                            OpKind kind, const std::vector<std::string>& thread_ids, const Args& args,
                            const Snapshot& snapshot, std::int64_t not_before_ms, std::int64_t created_at_ms) {
  const std::string ids_json = TRY(thread_ids_to_json(thread_ids));
  const std::string args_json = TRY(args_to_json(args));
  const std::string undo_json = TRY(snapshot_to_json(snapshot));
  auto s = TRY(conn.cached(
      "INSERT INTO ops (id, account_id, kind, thread_ids_json, args_json, undo_json, state,\n"
      "           attempts, not_before_ms, created_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', 0, ?7, ?8)"));
  s.bind(1, op_id).bind(2, account_id).bind(3, op_kind_name(kind)).bind(4, ids_json).bind(5, args_json);
  s.bind(6, undo_json).bind(7, not_before_ms).bind(8, created_at_ms);
  TRY(s.run());
  return {};
}

// Splits the request into blocks and each block by account, and gives every such group its own op
// row. All rows share the action id and the undo time, so they can be treated as one action.
StoreResult<ApplyResult> apply_op(MailStore& store, const OpRequest& request, const std::string& action_id,
                                  std::int64_t now_ms, const SnoozeReplyTracker& track_snooze_reply) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  // System requests get no undo window: their ops may start from now on.
  ApplyResult result{action_id, {}, request.system ? now_ms : now_ms + kUndoWindowMs};
  // Runs inside the transaction and before the first change, so the tracker sees the threads as
  // they were.
  if (track_snooze_reply) TRY(track_snooze_reply(*conn, request.kind, request.thread_ids));
  const auto& ids = request.thread_ids;
  // Bounds how many threads one op row covers: five threads with a block size of two give the
  // ranges 0-1, 2-3 and 4.
  for (std::size_t start = 0; start < ids.size(); start += kOpBlockSize) {
    const std::size_t end = std::min(ids.size(), start + kOpBlockSize);
    // Plans look up folders by account, so a thread with messages in two accounts joins both
    // groups. A thread with no messages joins none and gets no op.
    std::map<std::string, std::vector<std::string>> groups;  // ascending account id
    auto accounts = TRY(conn->prepare("SELECT DISTINCT account_id FROM messages WHERE thread_id = ?1"));
    for (std::size_t i = start; i < end; ++i) {
      // SQLite takes new bindings only after a stepped statement has been reset.
      accounts.reset();
      accounts.bind(1, ids[i]);
      while (TRY(accounts.step())) {
        auto& group = groups[TRY(accounts.get_text(0))];
        // A thread id repeated within the block is taken once.
        if (std::find(group.begin(), group.end(), ids[i]) == group.end()) group.push_back(ids[i]);
      }
    }
    for (const auto& [account, threads] : groups) {
      const Snapshot snap = TRY(snapshot_threads(*conn, account, threads));
      auto [effect, steps] = TRY(plan_op(*conn, account, request, snap));
      TRY(apply_effect(*conn, account, threads, effect));
      const std::string op_id = new_id();
      // `effect` is moved from here, so this has to stay after apply_effect has read it.
      const Args args{action_id, request.system, std::move(effect), std::nullopt, std::move(steps)};
      TRY(insert_op(*conn, op_id, account, request.kind, threads, args, snap, result.undo_until_ms, now_ms));
      result.op_ids.push_back(op_id);
    }
  }
  // The only commit, after the last block: the action's threads and op rows become visible
  // together.
  TRY(tx.commit());
  return result;
}

// Starts a new action under a fresh id; apply_op is for callers that already have one.
StoreResult<ApplyResult> submit_op(MailStore& store, const OpRequest& request, std::int64_t now_ms,
                                   const SnoozeReplyTracker& track_snooze_reply) {
  return apply_op(store, request, new_id(), now_ms, track_snooze_reply);
}

}  // namespace tevra::ops
