#include "mail/host/ondemand.h"

#include <algorithm>

#include "mail/bodies/body_store.h"
#include "mail/bodies/body_types.h"
#include "mail/host/backfill_counts.h"
#include "mail/host/backfill_figure.h"
#include "mail/host/backfill_kept.h"
#include "mail/host/backfill_progress.h"
#include "mail/host/body_ends.h"
#include "mail/host/folder_gate.h"
#include "mail/host/prefetch_refill.h"
#include "mail/sync/cursor_store.h"
#include "mail/sync/imap_select.h"
#include "mail/sync/reconcile.h"
#include "mail/sync/store_headers.h"
#include "mail/sync/sync_events.h"
#include "mail/sync/sync_one.h"
#include "mail/sync/window_check.h"
#include "mail/sync/withheld.h"
#include "util/log.h"
#include "util/time.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

inline constexpr std::uint32_t kNoFloor = 4294967295u;

}  // namespace

std::optional<SyncFolder> ondemand_target(const std::vector<SyncFolder>& folders, const std::string& mailbox_id) {
  auto it = std::find_if(folders.begin(), folders.end(), [&](const SyncFolder& f) { return f.mailbox_id == mailbox_id; });
  if (it == folders.end()) return std::nullopt;
  if (it->direct) return *it;
  auto all = std::find_if(folders.begin(), folders.end(), [](const SyncFolder& f) { return f.role == MailboxRole::All; });
  if (all == folders.end()) return std::nullopt;
  return *all;
}

SyncContext make_sync_context(const AccountContext& context, const AccountTaskHooks& hooks) {
  SyncContext c;
  c.since_ms = context.since_ms;
  c.depth_days = context.depth_days;
  c.store = context.store;
  c.account_id = context.account_id;
  c.events = context.events;
  c.ops = hooks.ops;
  c.drafts = hooks.drafts;
  if (hooks.rule_actions) c.ops.rule_actions = hooks.rule_actions(context.classify);
  if (hooks.classifier) {
    auto shared = context.classify;
    auto build = hooks.classifier;
    c.classify_source = [shared, build]() -> Classifier {
      return build(shared ? clone_classify_config(shared->copy()) : ClassifyConfig{});
    };
    c.classify = c.classify_source();
  }
  return c;
}

bool backfill_pending(MailStore& store, const std::string& mailbox_id) {
  auto cursor = load_mailbox_cursor(store, mailbox_id);
  if (!cursor) return true;
  if (!*cursor) return false;
  return (*cursor)->backfill_state != std::optional<std::string>("done");
}

namespace {

// Moves a mailbox's backfill floor down to `floor`. Under the mailbox's claim,
// so a sync pass cannot read the cursor before and write it back after this
// save with an older floor; and from the cursor as it is now, so what such a
// pass advanced (UIDNEXT, MODSEQ) stays. False when the mailbox's UIDVALIDITY
// is no longer the one this backfill selected.
asio::awaitable<SyncResult<bool>> save_backfill_floor(const SyncContext& ctx, const std::string& mailbox_id,
                                                      const SelectInfo& selected, std::uint32_t floor, bool pending) {
  MailStore& store = *ctx.store;
  auto claim = co_await claim_mailbox(mailbox_id);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  auto cursor = load_mailbox_cursor(store, mailbox_id);
  if (!cursor) co_return std::unexpected(SyncError(cursor.error()));
  if (!*cursor || (*cursor)->uidvalidity != static_cast<std::int64_t>(selected.uid_validity)) co_return false;
  const MailboxCursor& now = **cursor;
  SelectInfo kept = selected;
  kept.uid_next = now.uidnext ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*now.uidnext)) : std::nullopt;
  kept.highest_modseq =
      now.highestmodseq ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*now.highestmodseq)) : std::nullopt;
  if (now.floor_uid && *now.floor_uid >= 0 && static_cast<std::uint64_t>(*now.floor_uid) < floor)
    floor = static_cast<std::uint32_t>(*now.floor_uid);
  // No floor yet stays none: the sync pass sets the first.
  const std::optional<std::uint32_t> saved_floor =
      floor == kNoFloor && !now.floor_uid ? std::nullopt : std::optional<std::uint32_t>(floor);
  if (auto saved = save_mailbox_cursor(store, mailbox_id, kept, saved_floor, pending, ctx.depth_days); !saved)
    co_return std::unexpected(SyncError(saved.error()));
  co_return true;
}

// The floor last saved for the mailbox: another task of the account (the one a restart replaced,
// finishing its batch) may have moved it down since this backfill looked. Read without the
// mailbox's claim, so a sync pass holding it does not hold up the fetch: floors are only saved
// under the claim and only go down, so what is read is one a save left. None when the mailbox's
// UIDVALIDITY is no longer the one this backfill selected.
SyncResult<std::optional<std::uint32_t>> saved_backfill_floor(MailStore& store, const std::string& mailbox_id,
                                                              const SelectInfo& selected) {
  auto cursor = load_mailbox_cursor(store, mailbox_id);
  if (!cursor) return std::unexpected(SyncError(cursor.error()));
  if (!*cursor || (*cursor)->uidvalidity != static_cast<std::int64_t>(selected.uid_validity))
    return std::optional<std::uint32_t>{};
  const auto floor = (*cursor)->floor_uid;
  return std::optional<std::uint32_t>(floor && *floor >= 0 && *floor < kNoFloor ? static_cast<std::uint32_t>(*floor)
                                                                                : kNoFloor);
}

// One folder's backfill: the window's UIDs below the floor, newest first, in batches whose floor
// is saved as each ends. Each chunk starts below the floor last saved, so what another task of
// the account stored meanwhile is not asked for again, and progress is reported as chunks are
// stored, as the folder's `share` of the account's figure, never below the figure `plan` told. The
// account goes idle once, when the whole backfill ends.
asio::awaitable<SyncResult<void>> backfill_folder(ImapSession& session, const SyncContext& ctx,
                                                  const SyncFolder& folder, const std::optional<GmailLabelMap>& map,
                                                  BackfillShare share, BackfillProgress::Plan plan,
                                                  BackfillProgress::Keep keep) {
  // Named: g++ 12 destroys a temporary inside a co_await twice.
  const FolderRef folder_ref{folder.mailbox_id, folder.path};
  auto visit = co_await enter_folder(session, folder_ref, FolderWork::backfill);
  if (!visit) co_return std::unexpected(folder_shut_error("SELECT", visit.error()));
  const SelectInfo* select = &visit->opened();
  auto cursor = load_mailbox_cursor(*ctx.store, folder.mailbox_id);
  if (!cursor) co_return std::unexpected(SyncError(cursor.error()));
  if (!*cursor) co_return SyncResult<void>{};
  const MailboxCursor cur = **cursor;
  if (!cur.uidvalidity || *cur.uidvalidity != static_cast<std::int64_t>(select->uid_validity)) {
    co_return SyncResult<void>{};
  }
  auto window = co_await search_since_for_sync(session, ctx.since_ms, select->exists);
  if (!window) co_return std::unexpected(folder_command_error("UID SEARCH", window.error()));
  // An empty window would mark the backfill done: it is weighed against what is held in it first.
  if (window->empty() && ctx.since_ms)
    if (auto r = co_await check_empty_window(session, *ctx.store, folder.mailbox_id, *ctx.since_ms); !r)
      co_return std::unexpected(std::move(r).error());
  std::uint32_t floor = cur.floor_uid ? static_cast<std::uint32_t>(*cur.floor_uid) : kNoFloor;
  std::vector<std::uint32_t> remaining;
  for (auto it = window->rbegin(); it != window->rend(); ++it)
    if (*it < floor) remaining.push_back(*it);
  if (remaining.empty()) {
    // Nothing in the window below the floor: the folder holds its history (a wider depth reopened
    // it and found nothing older, or the older mail left the server).
    if (cur.backfill_state != std::optional<std::string>("done")) {
      auto saved = co_await save_backfill_floor(ctx, folder.mailbox_id, *select, floor, false);
      if (!saved) co_return std::unexpected(std::move(saved.error()));
    }
    co_return SyncResult<void>{};
  }
  // The window's UIDs at or above the floor are held: all of them once `at` reaches the end.
  std::size_t at = 0;
  const auto held = [&] { return window->size() - (remaining.size() - at); };
  BackfillProgress progress(ctx, window->size(), share, std::move(plan), std::move(keep));
  progress.held(held());
  const bool use_map = map && map->all_mail_id == folder.mailbox_id;
  MailboxChooser chooser = [&](const HeaderRecord& r) {
    if (use_map) return gmail_label_mailboxes(*map, r.fetched.labels);
    return std::vector<std::string>{folder.mailbox_id};
  };
  BackfillCounts counts(ctx);
  HeaderLookahead ahead;
  while (at < remaining.size()) {
    if (ctx.cancelled && ctx.cancelled->load()) {
      auto saved = co_await save_backfill_floor(ctx, folder.mailbox_id, *select, floor, true);
      if (!saved) co_return std::unexpected(std::move(saved.error()));
      co_return std::unexpected(SyncError(SyncErrorCancelled{}));
    }
    const std::size_t batch_end = std::min(at + kBackfillBatch, remaining.size());
    SyncChanges changes;
    counts.batch_started();
    bool reset = false;
    while (at < batch_end) {
      auto saved_floor = saved_backfill_floor(*ctx.store, folder.mailbox_id, *select);
      if (!saved_floor) co_return std::unexpected(std::move(saved_floor.error()));
      if (!*saved_floor) {
        reset = true;
        break;
      }
      if (**saved_floor < floor) {
        floor = **saved_floor;
        while (at < remaining.size() && remaining[at] >= floor) ++at;
        progress.held(held());
        if (at >= batch_end) break;
      }
      const std::size_t n = std::min(kHeaderChunk, batch_end - at);
      const std::vector<std::uint32_t> chunk(remaining.begin() + static_cast<std::ptrdiff_t>(at),
                                             remaining.begin() + static_cast<std::ptrdiff_t>(at + n));
      ahead.next.assign(remaining.begin() + static_cast<std::ptrdiff_t>(at + n),
                        remaining.begin() +
                            static_cast<std::ptrdiff_t>(at + n + std::min(kHeaderChunk, remaining.size() - at - n)));
      auto fetched = co_await fetch_and_store_headers(session, ctx, folder.mailbox_id, select->uid_validity, chunk,
                                                      chooser, changes, kNoFloor, &ahead);
      if (!fetched) co_return std::unexpected(fetched.error());
      at += n;
      floor = std::min(floor, chunk.back());
      progress.held(held());
    }
    if (reset) break;  // the mailbox was reset meanwhile: its next pass starts over
    // Messages the server kept back cost only themselves: the floor moves past them, and
    // they are kept to be asked for again.
    if (auto w = record_withheld(ctx, folder, changes.withheld_uids, kNoFloor); !w)
      co_return std::unexpected(SyncError(w.error()));
    if (!changes.touched_threads.empty() && ctx.ops.resolve_pending_targets)
      if (auto r = ctx.ops.resolve_pending_targets(*ctx.store); !r) co_return std::unexpected(SyncError(r.error()));
    auto saved = co_await save_backfill_floor(ctx, folder.mailbox_id, *select, floor, at < remaining.size());
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    if (!*saved) break;  // the mailbox was reset meanwhile: its next pass starts over
    progress.batch_end(held());
    if (emit_thread_events(ctx, folder, {}, changes))
      if (auto r = counts.batch_done(at == remaining.size()); !r) co_return std::unexpected(SyncError(r.error()));
  }
  co_return SyncResult<void>{};
}

using PrefetchBatch = std::vector<std::pair<std::int64_t, std::uint8_t>>;

// The batch less the bodies whose own fetch ended a session, or that were asked for with one that did:
// those are asked for one at a time in the loop's message turn, after all other work, each once its
// own delay has passed.
PrefetchBatch prefetch_fetch(const PrefetchBatch& batch, MessageBreaks& breaks) {
  PrefetchBatch out;
  for (const auto& m : batch)
    if (!breaks.find_body(m.first)) out.push_back(m);
  return out;
}

// Up to a few bodies per iteration, most urgent first, fetched together; failures are remembered, never fatal.
asio::awaitable<void> prefetch_bodies(ImapSession& session, RunningAccount& account, const AccountContext& context,
                                      const BodyFetch& fetch_body) {
  account.prefetch_more = false;
  if (!fetch_body || !context.store) co_return;
  // Bodies of a folder waiting out a fault are left for a later prefetch, not counted as failed:
  // nothing is asked of the folder, and they come once it answers.
  const std::vector<std::string> held = folders_held_for(context, FolderWork::body);
  if (account.prefetch_queue.lock_ignoring_poison()->empty())
    refill_prefetch_queue(account, *context.store, context.account_id, now_ms(), held);
  std::vector<std::pair<std::int64_t, std::uint8_t>> batch;
  {
    auto queue = account.prefetch_queue.lock_ignoring_poison();
    while (batch.size() < static_cast<std::size_t>(kPrefetchPerIteration)) {
      auto next = queue->pop();
      if (!next) break;
      batch.emplace_back(next->id, next->priority);
    }
  }
  if (!held.empty() && context.folder_gate)
    std::erase_if(batch, [&](const std::pair<std::int64_t, std::uint8_t>& m) {
      auto target = load_fetch_target(*context.store, m.first);
      return target && *target && context.folder_gate->held({{}, (*target)->mailbox_path}, FolderWork::body);
    });
  if (batch.empty()) co_return;
  // The mailbox open on the session: a prefetch from the one already open asks
  // for no EXAMINE. Reopening costs a server more as the mailbox grows (Dovecot
  // spends tenths of a second on one of 100,000 messages, and as long again on
  // the FETCH after it), and it came every twenty bodies.
  std::optional<std::string> selected;
  if (!session.selected.empty()) selected = session.selected;
  MessageBreaks& breaks = *context.message_breaks;
  int failures = 0;
  bool stopped = false;
  bool stored = false;
  const auto later = [&account](const std::pair<std::int64_t, std::uint8_t>& m) {
    account.prefetch_queue.lock_ignoring_poison()->push(m.first, m.second);
  };
  const PrefetchBatch fetch = prefetch_fetch(batch, breaks);
  if (fetch.empty()) co_return;
  // A session that ended before leaves them to the next session's prefetch.
  if (!session_usable(session)) {
    std::for_each(fetch.begin(), fetch.end(), later);
    co_return;
  }
  const bool ended_before = session.broken_by_folder.has_value();
  const auto results = co_await fetch_body(session, context.store, fetch, selected);
  const bool ended = !ended_before && session_ended_past_open(session);
  std::vector<std::pair<std::int64_t, std::string>> together;  // asked with others when the fetch ended the session
  for (std::size_t i = 0; i < fetch.size(); ++i) {
    const std::int64_t id = fetch[i].first;
    const auto& got = i < results.size() ? results[i] : Result<void>(fail("no answer"));
    stored = stored || got.has_value();
    if (got || got.error() == "message not found") {
      note_body_came(context, id);
      failures = 0;
      continue;
    }
    if (stopped) {
      // Past the third failure in a row nothing more counts against a message: it waits for the next prefetch.
      later(fetch[i]);
      continue;
    }
    if (ended && fetch.size() > 1 && !is_broke_text(got.error())) {
      auto target = load_fetch_target(*context.store, id);
      together.emplace_back(id, target && *target ? (*target)->mailbox_id : std::string());
      continue;
    }
    log_line("mail", "prefetch " + std::to_string(id) + ": " + got.error());
    // Its own fetch ended the session: it waits its own delay, and is not let go for good.
    if (is_broke_text(got.error())) {
      note_body_ended(context, id, got.error());
      continue;
    }
    account.prefetch_failed.lock_ignoring_poison()->insert(id);
    // A message the server did not send, or answered in a way the fetch could not use, says
    // nothing of the connection: it stops no batch.
    if (is_not_sent_text(got.error()) || is_failed_text(got.error())) continue;
    if (++failures >= kPrefetchFailureLimit) stopped = true;
  }
  if (!together.empty()) {
    log_line("mail", context.account_id + ": prefetch: the fetch of " + std::to_string(together.size()) +
                         " bodies together ended the session; each is asked for alone, after the session's other work");
    note_bodies_ended_together(context, together);
  }
  // Only a batch that stored something hurries the loop: ids that keep coming
  // back without a body (a message in no mailbox) must not make it spin.
  if (stopped || !stored || batch.size() < static_cast<std::size_t>(kPrefetchPerIteration)) co_return;
  if (account.prefetch_queue.lock_ignoring_poison()->empty())
    refill_prefetch_queue(account, *context.store, context.account_id, now_ms(), held);
  account.prefetch_more = true;
}

}  // namespace

asio::awaitable<SyncResult<void>> run_backfill(ImapSession& session, const std::vector<SyncFolder>& folders,
                                              const AccountContext& context, const AccountTaskHooks& hooks) {
  // The cancel flag was cleared as the request was taken; it is the backfill's alone: other passes never see it.
  SyncContext ctx = make_sync_context(context, hooks);
  ctx.cancelled = context.cancelled;
  std::optional<GmailLabelMap> map;
  if (session.caps.gmail_ext) map = gmail_label_map(folders);
  // Each folder with older mail still to fetch fills an equal part of the account's figure, one
  // after another; one whose history is held already moves it no further. The account's plan
  // keeps the folders and the figure across runs and restarted tasks, so the figure goes on where
  // it was.
  const BackfillPending pending = [&ctx](const std::string& id) { return backfill_pending(*ctx.store, id); };
  const std::int64_t started = now_ms();
  std::vector<const SyncFolder*> due;
  {
    std::vector<BackfillDue> seen;
    for (const SyncFolder& f : folders) {
      if (!f.direct) continue;
      const bool older = pending(f.mailbox_id);
      seen.push_back(BackfillDue{f.mailbox_id, older});
      // A folder whose history is held costs no command: the page asks for the history at every
      // start, and its window can only shrink until a wider depth reopens it.
      if (older && folder_ready(context, f, started)) due.push_back(&f);
    }
    // Kept as the run starts: a program started again in the middle of it takes it up by itself.
    auto plan = context.backfill->lock_ignoring_poison();
    start_backfill_run(*plan, seen);
    keep_backfill_plan(context, *plan, KeptWrite::run_start);
  }
  const BackfillProgress::Keep keep = [&context](const BackfillPlan& plan) {
    keep_backfill_plan(context, plan, KeptWrite::progress);
  };
  for (std::size_t i = 0; i < due.size(); ++i) {
    const SyncFolder& f = *due[i];
    if (!folder_ready(context, f, now_ms())) continue;
    BackfillShare share;
    {
      auto plan = context.backfill->lock_ignoring_poison();
      const std::size_t counted = plan->folders.size();
      share = backfill_share(*plan, f.mailbox_id, i, due.size(), pending);
      if (plan->folders.size() != counted) keep(*plan);
    }
    auto r = co_await backfill_folder(session, ctx, f, map, share, context.backfill, keep);
    // A folder the server refuses waits for its own retry; the others' history goes on.
    auto failed = settle_folder(context, f, FolderWork::backfill, r);
    if (!failed) continue;
    // A stopped backfill is idle too, and forgotten; a failed one leaves the state to the failure
    // and its plan to the run that takes it up.
    if (std::holds_alternative<SyncErrorCancelled>(*failed)) end_backfill(context, pending, {}, true);
    co_return std::unexpected(std::move(*failed));
  }
  // A folder with history to fetch that the gate holds (whatever its fault) is waited for.
  end_backfill(context, pending, [&context](const std::string& id) { return folder_faulted(context, id); }, false);
  co_return SyncResult<void>{};
}

asio::awaitable<SyncResult<void>> run_ondemand_phase(ImapSession& session, const std::vector<SyncFolder>& folders,
                                                    AccountWork work, const AccountTaskServices& services) {
  if (!work.inputs.registry) co_return SyncResult<void>{};
  // Only this task's own entry: once a new task replaced it, the requests are the new task's.
  auto entry = own_running_account(*work.inputs.registry, *work.context);
  if (!entry) co_return SyncResult<void>{};
  RunningAccount& account = *entry;
  const AccountContext& context = *work.context;
  FolderShown shown = FolderShown::same;
  for (;;) {
    auto request = take_ondemand_request(account);
    if (!request) break;
    if (*request) {
      const std::string& asked = **request;
      // The user's open (or Try now) tries a refused folder at once: the gate lets that one sync
      // through; other requests wait for its delay.
      const bool user = folder_user_opened(context, asked);
      // The page waits for the answer to a try of a folder it shows held: it is told to read the
      // folders again as soon as the try has run, whatever came of it (the same words again are
      // news to it), not after a backfill queued behind it.
      const bool answer_owed = user && folder_faulted(context, asked);
      auto target = ondemand_target(folders, asked);
      if (!target || (!user && !folder_ready(context, *target, now_ms()))) {
        if (user) folder_open_spent(context, asked);
        if (answer_owed) {
          announce_folders_changed(context);
          shown = FolderShown::same;
        }
        continue;
      }
      const SyncContext ctx = make_sync_context(context, services.hooks);
      auto r = co_await sync_one_mailbox(ctx, session, folders, *target);
      if (user) folder_open_spent(context, asked);
      // The user's try opened the folder and synced it: whatever work its fault was of (a STATUS
      // poll, its backfill), the folder works for them. That work goes on at its own pace and
      // meets its fault again, if it is still there.
      if (user && r)
        if (auto held_work = folder_fault_work(context, asked); held_work && *held_work != FolderWork::sync)
          if (folder_worked(context, *target, *held_work) == FolderShown::changed) shown = FolderShown::changed;
      // A try that ended the session is told by the next session's first pass.
      if (auto failed = settle_folder(context, *target, FolderWork::sync, r, &shown))
        co_return std::unexpected(std::move(*failed));
      if (answer_owed) {
        announce_folders_changed(context);
        shown = FolderShown::same;
      }
      continue;
    }
    auto r = co_await run_backfill(session, folders, context, services.hooks);
    if (!r) {
      if (!std::holds_alternative<SyncErrorCancelled>(r.error())) co_return std::unexpected(r.error());
      // The user stopped it: the connection is fine, so the run goes on.
      if (context.cancelled) context.cancelled->store(false);
    }
  }
  if (shown == FolderShown::changed) announce_folders_changed(context);
  co_await prefetch_bodies(session, account, context, services.hooks.fetch_body);
  co_return SyncResult<void>{};
}

}  // namespace tevra
