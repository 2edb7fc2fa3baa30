#include "mail/host/op_executor.h"

#include <algorithm>
#include <optional>

#include "mail/actor/running_account.h"
#include "mail/host/folder_gate.h"
#include "mail/host/message_breaks_kept.h"
#include "mail/host/step_copies.h"
#include "mail/ops/failed_ops.h"
#include "mail/ops/target_repair.h"
#include "mail/store/kv.h"
#include "mail/sync/counts.h"
#include "mail/sync/cursor_store.h"
#include "mail/sync/op_repair.h"
#include "util/time.h"

namespace tevra {

namespace asio = boost::asio;

std::int64_t op_retry_delay_ms(std::int64_t stored_attempts) {
  const std::int64_t shift = std::clamp<std::int64_t>(stored_attempts, 0, kOpRetryMaxShift);
  return std::min(kOpRetryBaseMs << shift, kOpRetryCapMs);
}

namespace {

StoreResult<void> run(sqlite::Connection& conn, const char* sql, const std::string& id) {
  auto st = TRY(conn.cached(sql));
  st.bind(1, id);
  TRY(st.run());
  return {};
}

// A final failure: the row stays for the user to retry or dismiss.
StoreResult<void> mark_failed(sqlite::Connection& conn, const std::string& id, const std::string& text) {
  auto st = TRY(conn.cached(
      "UPDATE ops SET state = 'failed', attempts = attempts + 1, last_error = ?2\n"
      "WHERE id = ?1"));
  st.bind(1, id).bind(2, text);
  TRY(st.run());
  return {};
}

// Whether the row still waits to reach the server.
StoreResult<bool> still_waiting(sqlite::Connection& conn, const std::string& account_id, const std::string& id) {
  auto st = TRY(conn.cached(
      "SELECT EXISTS(SELECT 1 FROM ops WHERE id = ?1 AND account_id = ?2 AND state IN ('pending', 'in_flight'))"));
  st.bind(1, id).bind(2, account_id);
  TRY(st.step());
  return TRY(st.get_int64(0)) != 0;
}

}  // namespace

StoreResult<ClaimedOps> housekeep_and_claim(MailStore& store, const std::string& account_id, std::int64_t now,
                                            ActionTurn turn, const std::set<std::string>& set_aside) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  TRY(run(*conn, "UPDATE ops SET state = 'pending' WHERE state = 'in_flight' AND account_id = ?1", account_id));
  {
    auto st = TRY(conn->cached("DELETE FROM ops WHERE state = 'done' AND created_at_ms < ?1"));
    st.bind(1, now - kDoneOpRetentionMs);
    TRY(st.run());
  }
  {
    // json_extract would fail the whole statement, and so every claim after it, on one image that
    // isn't JSON; such an image can't be restored, so it goes with the expired ones.
    auto st = TRY(conn->cached(
        "DELETE FROM kv WHERE key LIKE ?1 || '%' AND "
        "CASE WHEN json_valid(value) THEN json_extract(value, '$.at') < ?2 ELSE 1 END"));
    st.bind(1, std::string(kv_keys::kRetabUndo)).bind(2, now - kRetabUndoRetentionMs);
    TRY(st.run());
  }
  ops::OpScan scan =
      TRY(ops::scan_ops(*conn, "account_id = ?1 AND state = 'pending' AND not_before_ms <= ?2", {account_id, now}));
  ClaimedOps out;
  for (const auto& bad : scan.unreadable) {
    TRY(mark_failed(*conn, bad.id, "bad plan: " + bad.error));
    out.bad_plan_ids.push_back(bad.id);
  }
  const bool last = turn == ActionTurn::last;
  std::erase_if(scan.rows, [&](const ops::OpRow& row) { return set_aside.contains(row.id) != last; });
  for (const auto& row : scan.rows) TRY(run(*conn, "UPDATE ops SET state = 'in_flight' WHERE id = ?1", row.id));
  if (last)
    for (const std::string& id : set_aside)
      if (!TRY(still_waiting(*conn, account_id, id))) out.aside_gone.push_back(id);
  TRY(tx.commit());
  out.rows = std::move(scan.rows);
  return out;
}

namespace {

ImapStepJob step_job(const ops::Step& step, const UidResolved& resolved, std::vector<std::int64_t> uids) {
  ImapStepJob job;
  const auto& v = resolved.mailbox.uidvalidity;
  if (v && *v >= 0 && *v <= 4294967295LL) job.uidvalidity = static_cast<std::uint32_t>(*v);
  job.path = resolved.mailbox.path;
  job.uids = std::move(uids);
  using T = ops::StepAction::Type;
  using A = ImapStepJob::Action;
  switch (step.action.type) {
    case T::AddFlags: job.action = A::add_flags; break;
    case T::RemoveFlags: job.action = A::remove_flags; break;
    case T::MoveTo: job.action = A::move_to; break;
    case T::CopyTo: job.action = A::copy_to; break;
  }
  job.bits = step.action.bits;
  job.dest_mailbox_id = step.action.mailbox_id;
  job.dest_path = step.action.path;
  job.mailbox_id = resolved.mailbox.id;
  return job;
}

StoreResult<UidResolution> resolve_step(MailStore& store, const std::string& account_id, const ops::Step& step) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  UidResolution r = TRY(resolve_target_uid(*conn, account_id, ops::repair_step(step)));
  TRY(tx.commit());
  return r;
}

// The row's steps in plan order; the first step that doesn't end done decides. A step that waits
// for a message's UID names the mailbox in `waiting_on`.
asio::awaitable<StoreResult<ImapStepOutcome>> run_row(MailStore& store, const StepRunner& run_step,
                                                      const ops::OpRow& row, std::string& waiting_on) {
  for (std::size_t index = 0; index < row.args.steps.size(); ++index) {
    const ops::Step& step = row.args.steps[index];
    auto resolution = resolve_step(store, row.account_id, step);
    if (!resolution) co_return std::unexpected(resolution.error());
    if (const auto* waiting = std::get_if<UidWaiting>(&*resolution)) {
      waiting_on = step.mailbox_id;
      co_return ImapStepOutcome{ImapStepOutcome::Kind::retry, waiting->text};
    }
    if (const auto* failed = std::get_if<UidFailed>(&*resolution))
      co_return ImapStepOutcome{ImapStepOutcome::Kind::fail, failed->text};
    const auto& resolved = std::get<UidResolved>(*resolution);
    std::vector<std::int64_t> uids = resolved.uids;
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (uids.empty()) continue;
    ImapStepJob job = step_job(step, resolved, std::move(uids));
    if (step.action.type == ops::StepAction::Type::MoveTo)
      if (auto added = add_copy_progress(store, row, index, resolved.uids, job); !added)
        co_return std::unexpected(added.error());
    ImapStepOutcome outcome = co_await run_step(std::move(job));
    if (outcome.kind != ImapStepOutcome::Kind::done) co_return outcome;
  }
  co_return ImapStepOutcome{};
}

StoreResult<void> write_outcome(MailStore& store, const ops::OpRow& row, ImapStepOutcome::Kind kind,
                                const std::string& text, std::int64_t now,
                                std::optional<std::int64_t> not_before = std::nullopt, std::int64_t no_sooner = 0) {
  using K = ImapStepOutcome::Kind;
  auto conn = store.write();
  switch (kind) {
    case K::done: {
      auto tx = TRY(sqlite::Transaction::begin(*conn));
      auto st = TRY(conn->cached("UPDATE ops SET state = 'done', last_error = NULL WHERE id = ?1"));
      st.bind(1, row.id);
      TRY(st.run());
      // The row no longer holds its image's messages: one kept only for its undo goes now.
      std::vector<std::int64_t> messages;
      for (const auto& snap : row.undo.value_or(ops::Snapshot{}))
        for (const auto& m : snap.messages) messages.push_back(m.id);
      TRY(settle_orphan_messages(*conn, messages));
      TRY(tx.commit());
      break;
    }
    case K::retry: {
      auto st = TRY(conn->cached(
          "UPDATE ops SET state = 'pending', attempts = ?2, last_error = ?3,\n"
          "not_before_ms = ?4 WHERE id = ?1"));
      st.bind(1, row.id).bind(2, row.attempts + 1).bind(3, text);
      // Its own delay (or the one its ending a session earned), and no sooner than the step said (a
      // COPY left unanswered waits for the server).
      st.bind(4, std::max(not_before.value_or(now + op_retry_delay_ms(row.attempts)), no_sooner));
      TRY(st.run());
      break;
    }
    case K::fail: TRY(mark_failed(*conn, row.id, text)); break;
  }
  return {};
}

}  // namespace

asio::awaitable<StoreResult<void>> execute_claimed_ops(MailStore& store, ClaimedOps claimed, const BlockRun& block) {
  using K = ImapStepOutcome::Kind;
  const auto standing = [&block] { return block.session ? block.session() : SessionStanding::usable; };
  std::vector<std::string> failed = std::move(claimed.bad_plan_ids);
  bool announce = !failed.empty();
  for (const ops::OpRow& row : claimed.rows) {
    // The rows left stay in flight; the next claim hands them back as pending, untried.
    if (standing() != SessionStanding::usable) break;
    std::string waiting;
    auto outcome = co_await run_row(store, block.run_step, row, waiting);
    if (!outcome) co_return std::unexpected(outcome.error());
    const std::int64_t now = block.clock ? block.clock() : now_ms();
    K kind = outcome->kind;
    // A passing failure of a day-old row is final.
    if (kind == K::retry && now - row.created_at_ms >= kOpMaxAgeMs) kind = K::fail;
    if (kind == K::retry && !waiting.empty() && block.waiting_on &&
        std::find(block.waiting_on->begin(), block.waiting_on->end(), waiting) == block.waiting_on->end())
      block.waiting_on->push_back(std::move(waiting));
    // A row whose own command ended the session waits its own growing delay, timed from now, and says
    // so; one that ran without ending one is set aside no more.
    std::string text = outcome->text;
    std::optional<std::int64_t> not_before;
    if (block.breaks) {
      if (kind == K::retry && standing() == SessionStanding::ended_by_row) {
        const MessageBreak kept = block.breaks->note_action_end(row.id, now, text);
        not_before = block.breaks->due_ms(kept);
        text = message_break_words(text);
      } else {
        (void)block.breaks->forget(MessageWork::action, row.id);
      }
    }
    if (auto w = write_outcome(store, row, kind, text, now, not_before, outcome->not_before_ms); !w)
      co_return std::unexpected(w.error());
    if (kind == K::fail) failed.push_back(row.id);
    // A row that waits again is shown waiting with its words, as one that ended is shown gone.
    announce = true;
  }
  if (!block.events) co_return StoreResult<void>{};
  for (const auto& id : failed) {
    auto view = ops::describe_op(store, id);
    if (view && *view) block.events->send(OpFailedEvent{ops::op_view_json(**view)});
  }
  if (announce) {
    if (auto counts = compute_counts(store)) block.events->send(CountsEvent{serialize_mail_counts(*counts)});
  }
  co_return StoreResult<void>{};
}

WorkPhase operation_executor() {
  return [](ImapSession& session, AccountWork work) -> asio::awaitable<Result<void>> {
    const std::shared_ptr<AccountContext> context = work.context;
    if (!context || !context->store) co_return Result<void>{};
    MailStore& store = *context->store;
    MessageBreaks* breaks = context->message_breaks.get();
    // The first turn passes over every action set aside; the last runs the one it is given.
    std::set<std::string> aside;
    if (work.actions == ActionTurn::last) {
      if (!work.action_id) co_return Result<void>{};
      aside.insert(*work.action_id);
    } else if (breaks) {
      for (auto& [id, b] : breaks->all(MessageWork::action)) aside.insert(id);
    }
    auto claimed = housekeep_and_claim(store, context->account_id, now_ms(), work.actions, aside);
    if (!claimed) co_return fail(claimed.error().text());
    if (breaks && !claimed->aside_gone.empty()) {
      for (const std::string& id : claimed->aside_gone) (void)breaks->forget(MessageWork::action, id);
      keep_message_breaks(*context);
    }
    if (claimed->rows.empty() && claimed->bad_plan_ids.empty()) co_return Result<void>{};
    // Steps of one block share the selection: no second SELECT of the mailbox just selected. Each
    // opens its folder through the door, which holds it back while the folder can't be opened.
    auto selected = std::make_shared<std::optional<SelectedMailbox>>();
    std::vector<std::string> waiting;
    BlockRun block;
    block.run_step = [&session, selected](ImapStepJob job) {
      return imap_apply_step(session, std::move(job), selected.get());
    };
    block.events = context->events.get();
    block.waiting_on = &waiting;
    // Once the connection is lost, nothing more is tried on it: the rows not reached wait for the
    // next session as they were, and no folder is blamed for a command that never left. A session
    // the door ended on the row's own visit (a command silent past its time, the server closing on
    // it) is the row's doing: that row waits its own turn, after the next sessions' other work.
    block.session = [&session] {
      if (session_usable(session)) return SessionStanding::usable;
      // A folder whose open ended it is the folder's doing: the gate holds the folder, not the row.
      return session_ended_past_open(session) ? SessionStanding::ended_by_row : SessionStanding::lost;
    };
    block.breaks = breaks;
    auto done = co_await execute_claimed_ops(store, std::move(*claimed), block);
    keep_message_breaks(*context);
    if (!done) co_return fail(done.error().text());
    // A step waits for a message's UID in a folder it reached after the folder was last synced
    // (the copy a move left there, the folder an undo moves it back from): sync that folder in
    // this iteration instead of at its next poll, which may be minutes away.
    if (!waiting.empty() && work.inputs.registry)
      if (auto account = running_account(*work.inputs.registry, context->account_id))
        for (const std::string& mailbox_id : waiting) (void)queue_ondemand_sync(**account, mailbox_id);
    co_return Result<void>{};
  };
}

}  // namespace tevra
