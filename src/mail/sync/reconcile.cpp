#include "mail/sync/reconcile.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "mail/store/store_services.h"
#include "mail/sync/after_store.h"
#include "mail/sync/cursor_store.h"
#include "mail/sync/flag_recheck.h"
#include "mail/sync/flags.h"
#include "mail/sync/header_breaks.h"
#include "mail/sync/imap_select.h"
#include "mail/sync/pass_steps.h"
#include "mail/sync/placeholders.h"
#include "mail/sync/withheld.h"
#include "mail/sync/withheld_store.h"
#include "mail/store/thread_views.h"
#include "util/log.h"
#include "util/time.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kNothingNew = std::numeric_limits<std::uint32_t>::max();
// The flags of a held message whose stored value is no number: unlike any the server sends.
constexpr std::uint32_t kUnreadableFlags = std::numeric_limits<std::uint32_t>::max();

std::unexpected<SyncError> store_error(const MailStoreError& e) { return std::unexpected(SyncError(e)); }

StoreResult<std::map<std::uint32_t, std::uint32_t>> local_flags(MailStore& store, const std::string& mailbox_id) {
  auto conn = store.read();
  auto st = TRY(conn->cached(
      "SELECT mm.uid, m.flags FROM message_mailboxes mm JOIN messages m ON m.id = mm.message_id\n"
      "WHERE mm.mailbox_id = ?1 AND mm.uid > 0"));
  st.bind(1, mailbox_id);
  std::map<std::uint32_t, std::uint32_t> out;
  std::vector<std::uint32_t> unreadable;
  while (TRY(st.step())) {
    const std::int64_t uid = TRY(st.get_int64(0));
    if (uid <= 0 || uid > kNothingNew) continue;
    // A damaged flags value costs its message alone: it stays held, with flags no
    // answer matches, so the server's next flag answer for it is written over them.
    const auto flags = st.get_int64(1);
    if (!flags) unreadable.push_back(static_cast<std::uint32_t>(uid));
    out[static_cast<std::uint32_t>(uid)] = flags ? static_cast<std::uint32_t>(*flags) : kUnreadableFlags;
  }
  if (!unreadable.empty())
    log_line("mail", mailbox_id + ": stored flags of UID " + uid_set(unreadable) +
                         " could not be read; the server's are taken at the next flag answer");
  return out;
}

StoreResult<std::optional<std::string>> thread_of_uid(sqlite::Connection& conn, const std::string& mailbox_id,
                                                      std::uint32_t uid) {
  auto st = TRY(conn.cached(
      "SELECT m.thread_id FROM message_mailboxes mm JOIN messages m ON m.id = mm.message_id\n"
      "WHERE mm.mailbox_id = ?1 AND mm.uid = ?2"));
  st.bind(1, mailbox_id).bind(2, uid);
  if (TRY(st.step())) return std::optional<std::string>(TRY(st.get_text(0)));
  return std::optional<std::string>{};
}

struct FlagChange {
  std::uint32_t uid = 0, flags = 0;
  std::optional<std::uint64_t> modseq;
};

StoreResult<void> write_flag_changes(MailStore& store, const std::string& mailbox_id,
                                     const std::vector<FlagChange>& list, const SyncOpsHooks& ops) {
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  std::set<std::string> threads;
  for (const auto& c : list) {
    std::int64_t message = 0;
    std::string thread;
    {
      auto st = TRY(conn->cached(
          "SELECT mm.message_id, m.thread_id FROM message_mailboxes mm\n"
          "JOIN messages m ON m.id = mm.message_id WHERE mm.mailbox_id = ?1 AND mm.uid = ?2"));
      st.bind(1, mailbox_id).bind(2, c.uid);
      if (!TRY(st.step())) continue;
      message = TRY(st.get_int64(0));
      thread = TRY(st.get_text(1));
    }
    auto up = TRY(conn->cached("UPDATE messages SET flags = ?2 WHERE id = ?1"));
    TRY(up.bind(1, message).bind(2, c.flags).run());
    if (c.modseq) {
      auto ms = TRY(conn->cached("UPDATE message_mailboxes SET modseq = ?3 WHERE mailbox_id = ?1 AND uid = ?2"));
      TRY(ms.bind(1, mailbox_id).bind(2, c.uid).bind(3, static_cast<std::int64_t>(*c.modseq)).run());
    }
    threads.insert(std::move(thread));
  }
  for (const auto& t : threads) TRY(rebuild_thread_views(*conn, t));
  if (ops.reapply_pending_on) TRY(ops.reapply_pending_on(*conn));
  TRY(tx.commit());
  return {};
}

StoreResult<bool> holds_uid(MailStore& store, const std::string& mailbox_id, std::uint32_t uid) {
  auto conn = store.read();
  auto st = TRY(conn->cached("SELECT 1 FROM message_mailboxes WHERE mailbox_id = ?1 AND uid = ?2"));
  st.bind(1, mailbox_id).bind(2, uid);
  return TRY(st.step());
}

bool thread_muted(MailStore& store, const std::string& thread) {
  auto conn = store.read();
  auto st = conn->cached("SELECT EXISTS(SELECT 1 FROM threads WHERE id = ?1 AND muted = 1)");
  if (!st) return false;
  st->bind(1, thread);
  auto row = st->step();
  return row && *row && st->int64(0) == 1;
}

std::string label_key(std::string_view label) {
  if (label.size() >= 2 && label.front() == '"' && label.back() == '"') label = label.substr(1, label.size() - 2);
  std::string key = unicode_lower(label);
  if (key == "\\drafts") key = "\\draft";
  return key;
}

}  // namespace

void submit_system_ops(const SyncContext& context, SyncChanges& changes) {
  MailStore& store = *context.store;
  std::vector<SystemOpRequest> requests;
  if (context.ops.rule_actions && !changes.classified.empty())
    requests = context.ops.rule_actions(store, changes.classified);
  std::set<std::string> handled;
  for (const auto& r : requests)
    if (r.kind == "done" || r.kind == "move" || r.kind == "delete" || r.kind == "spam")
      handled.insert(r.thread_ids.begin(), r.thread_ids.end());
  SystemOpRequest muted{"done", {}, std::nullopt, std::nullopt};
  for (const auto& t : changes.inbox_new_threads)
    if (!handled.contains(t) && thread_muted(store, t)) muted.thread_ids.push_back(t);
  if (!muted.thread_ids.empty()) requests.push_back(std::move(muted));
  if (requests.empty() || !context.ops.submit_op) return;
  std::set<std::string> applied;
  for (const auto& r : requests) {
    if (auto done = submit_op(context, r, now_ms()); !done) {
      log_line("mail", context.account_id + ": system " + r.kind + " skipped: " + done.error().text());
      continue;
    }
    applied.insert(r.thread_ids.begin(), r.thread_ids.end());
  }
  if (!applied.empty() && context.events)
    context.events->send(ThreadsChangedEvent{{}, {applied.begin(), applied.end()}});
}

std::uint32_t uidnext_past(const std::vector<std::uint32_t>& listed, std::optional<std::int64_t> stored) {
  std::int64_t next = listed.empty() ? 1 : static_cast<std::int64_t>(listed.back()) + 1;
  if (stored) next = std::max(next, *stored);
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(next, 1, kNothingNew));
}

void report_backfill_progress(const SyncContext& context, double fraction) {
  {
    auto conn = context.store->write();
    if (auto st = conn->cached(
            "UPDATE accounts SET sync_state = ?2, backfill_progress = ?3, last_error = ?4 WHERE id = ?1")) {
      st->bind(1, context.account_id).bind(2, "backfilling").bind(3, fraction).bind_null(4);
      (void)st->run();  // progress display only; the backfill goes on without it
    }
  }
  if (context.events) context.events->send(SyncStatusEvent{context.account_id, "backfilling", fraction});
}

StoreResult<void> submit_op(const SyncContext& context, const SystemOpRequest& request, std::int64_t now) {
  if (!context.ops.submit_op) return {};
  return context.ops.submit_op(*context.store, request, now);
}

std::vector<std::string> gmail_label_mailboxes(const GmailLabelMap& map, const std::vector<std::string>& labels) {
  std::vector<std::string> out{map.all_mail_id};
  for (const auto& label : labels) {
    auto it = map.labels.find(label_key(label));
    if (it == map.labels.end()) continue;
    if (std::find(out.begin(), out.end(), it->second) == out.end()) out.push_back(it->second);
  }
  return out;
}

asio::awaitable<SyncResult<void>> fetch_and_store_headers(ImapSession& session, const SyncContext& context,
                                                         std::string_view mailbox_id, std::uint32_t uidvalidity,
                                                         const std::vector<std::uint32_t>& uids,
                                                         const MailboxChooser& chooser, SyncChanges& changes,
                                                         std::uint32_t uidnext_before, HeaderLookahead* ahead,
                                                         BrokenUids broken) {
  // A chunk is stored on the store's thread while the next one is on the wire,
  // so the server's work and ours overlap; the chunks are still stored one
  // after the other, in order, each seeing the rows of the one before.
  // Headers are read into records as they arrive (their raw blocks let go), and
  // a chunk whose records pass kHeaderChunkBytes goes to the store before its
  // end, so a chunk of huge headers holds no more than one of ordinary mail.
  PendingStore storing;
  std::optional<MailStoreError> store_failed;
  std::vector<std::uint32_t> withheld;  // by the server, after a second ask
  std::vector<FlagUpdate> updates;       // FETCHes that answered nothing asked
  std::vector<std::uint32_t> refused;    // asked apart and refused: kept back, their try counted
  auto wait_store = [&] {
    if (!storing.valid()) return;
    if (auto st = storing.get(); !st && !store_failed) store_failed = st.error();
  };
  auto store_records = [&](std::vector<HeaderRecord> batch) {
    wait_store();
    if (store_failed || batch.empty()) return;
    std::stable_sort(batch.begin(), batch.end(), header_record_order);
    auto store_chunk = [&context, mailbox_id, uidvalidity, &chooser, uidnext_before, &changes,
                        records = std::move(batch)] {
      return store_header_records(context, mailbox_id, uidvalidity, records, chooser, uidnext_before, changes);
    };
    if (StoreThread* chunks = store_chunk_thread(*context.store)) {
      storing = chunks->submit(std::move(store_chunk));
    } else if (auto st = store_chunk(); !st) {
      store_failed = st.error();
    }
  };
  // The UIDs of fetches that ended a session are asked for only apart, each such fetch in the door's
  // message scope: a session it ends is theirs, not the folder's.
  auto sets = load_header_breaks(*context.store, mailbox_id);
  if (!sets) co_return store_error(sets.error());
  const UidRanges suspect = broken_uids(*sets);
  const auto passed_over = [&](std::vector<std::uint32_t> list) {
    if (broken == BrokenUids::passed_over) std::erase_if(list, [&](std::uint32_t uid) { return ranges_contain(suspect, uid); });
    return list;
  };
  const std::vector<std::uint32_t> asking = passed_over(uids);
  const bool ended_before = session.broken_by_folder.has_value();
  // One fetch of a folder is narrowed down at a time: another that ends a session meanwhile is the
  // folder's break alone, so a server failing every fetch of the folder is set aside by its gate
  // rather than turned into kept-back messages a fetch at a time.
  const bool narrowing_one = std::any_of(sets->begin(), sets->end(), narrowing);
  // A fetch of one message is that message's, as one asked apart is: a refusal or a break of it holds
  // nothing else of the folder back, and the message waits its own turn.
  std::optional<MessageScope> apart;
  if (broken == BrokenUids::asked_apart || (asking.size() == 1 && !narrowing_one)) apart.emplace(session);
  std::vector<std::uint32_t> on_wire;  // what the fetch that failed asked for
  const auto note_break = [&]() -> StoreResult<void> {
    if (ended_before || !session.broken_by_folder || on_wire.empty()) return {};
    if (broken == BrokenUids::passed_over && narrowing_one) return {};
    TRY(note_header_break(*context.store, context.account_id, mailbox_id, on_wire, uidnext_before, now_ms()));
    return {};
  };
  // The server refused the fetch of messages it was asked for apart, on a session that goes on: they
  // stay kept back and wait their turn, counted as a try that ended, and the rest goes on.
  const auto refused_apart = [&](const imap::ImapError& error) {
    return apart && !ended_before && !session.broken_by_folder && error.kind == imap::ImapError::Kind::no &&
           !on_wire.empty();
  };
  for (std::size_t at = 0; at < asking.size(); at += kHeaderChunk) {
    if (context.cancelled && context.cancelled->load()) {
      wait_store();
      if (store_failed) co_return store_error(*store_failed);
      co_return std::unexpected(SyncError(SyncErrorCancelled{}));
    }
    const std::vector<std::uint32_t> chunk(
        asking.begin() + static_cast<std::ptrdiff_t>(at),
        asking.begin() + static_cast<std::ptrdiff_t>(std::min(at + kHeaderChunk, asking.size())));
    std::vector<HeaderRecord> records;
    imap::ImapResult<HeaderFetch> fetched = HeaderFetch{};
    if (ahead && ahead->answer && ahead->uids == chunk) {
      if (*ahead->answer) {
        records = std::move((*ahead->answer)->records);
        fetched->withheld = std::move((*ahead->answer)->withheld);
      } else {
        fetched = std::unexpected(ahead->answer->error());
      }
      ahead->answer.reset();
    } else {
      std::size_t held = 0;
      // Read here, while the store thread still writes the records before.
      const std::function<void(FetchedHeader&&)> take = [&](FetchedHeader&& h) {
        records.push_back(read_header_record(std::move(h)));
        held += held_bytes(records.back());
        if (held > kHeaderChunkBytes) {
          store_records(std::exchange(records, {}));
          held = 0;
        }
      };
      fetched = co_await fetch_headers_each(session, chunk, take, &on_wire);
    }
    if (!fetched) {
      wait_store();
      if (store_failed) co_return store_error(*store_failed);
      if (refused_apart(fetched.error())) {
        auto noted = note_header_break(*context.store, context.account_id, mailbox_id, on_wire, uidnext_before,
                                       now_ms(), true);
        if (!noted) co_return store_error(noted.error());
        refused.insert(refused.end(), on_wire.begin(), on_wire.end());
        continue;
      }
      if (auto noted = note_break(); !noted) co_return store_error(noted.error());
      co_return std::unexpected(folder_command_error("UID FETCH", fetched.error()));
    }
    withheld.insert(withheld.end(), fetched->withheld.begin(), fetched->withheld.end());
    updates.insert(updates.end(), fetched->flag_updates.begin(), fetched->flag_updates.end());
    store_records(std::move(records));
    if (store_failed) co_return store_error(*store_failed);
  }
  // The next call's chunk is no message asked apart.
  apart.reset();
  if (ahead) {
    ahead->answer.reset();
    ahead->uids.clear();
    if (!ahead->next.empty() && !(context.cancelled && context.cancelled->load())) {
      ahead->uids = passed_over(ahead->next);
      std::vector<HeaderRecord> early;
      std::size_t held = 0;
      bool let_go = false;
      const std::function<void(FetchedHeader&&)> take = [&](FetchedHeader&& h) {
        if (let_go) return;
        early.push_back(read_header_record(std::move(h)));
        held += held_bytes(early.back());
        // The next call stores these; until then they are held beside the chunk being
        // stored, so past the bound they are let go and that call fetches them itself.
        if (held > kHeaderChunkBytes) {
          let_go = true;
          std::vector<HeaderRecord>().swap(early);
        }
      };
      auto got = co_await fetch_headers_each(session, ahead->uids, take, &on_wire);
      if (got) updates.insert(updates.end(), got->flag_updates.begin(), got->flag_updates.end());
      if (!got) ahead->answer = imap::ImapResult<HeaderLookahead::Answer>(std::unexpected(got.error()));
      else if (!let_go) ahead->answer = HeaderLookahead::Answer{std::move(early), std::move(got->withheld)};
      if (auto noted = got ? StoreResult<void>{} : note_break(); !noted) co_return store_error(noted.error());
    }
  }
  wait_store();
  if (store_failed) co_return store_error(*store_failed);
  // Answered (or left unanswered, as any message may be): the fetch broke nothing, unless refused.
  if (broken == BrokenUids::asked_apart && refused.empty())
    if (auto r = save_header_breaks(*context.store, mailbox_id, without_uids(*sets, uid_ranges_of(uids))); !r)
      co_return store_error(r.error());
  // A flag change that came unasked is the message's news, not a message: it reaches
  // the one stored under that UID, if any, and stores nothing else.
  if (!updates.empty()) {
    std::vector<FlagChange> flag_changes;
    for (const FlagUpdate& u : updates) flag_changes.push_back({u.uid, u.flags, u.modseq});
    const std::string mailbox(mailbox_id);
    if (auto r = write_flag_changes(*context.store, mailbox, flag_changes, context.ops); !r) co_return store_error(r.error());
    auto conn = context.store->read();
    for (const FlagChange& c : flag_changes) {
      auto t = thread_of_uid(*conn, mailbox, c.uid);
      if (!t) co_return store_error(t.error());
      if (*t) changes.touched_threads.insert(**t);
    }
  }
  // Added once the store thread is done with `changes`.
  changes.withheld_uids.insert(changes.withheld_uids.end(), withheld.begin(), withheld.end());
  std::sort(changes.withheld_uids.begin(), changes.withheld_uids.end());
  changes.withheld_uids.erase(std::unique(changes.withheld_uids.begin(), changes.withheld_uids.end()),
                              changes.withheld_uids.end());
  co_return SyncResult<void>{};
}

asio::awaitable<SyncResult<SyncChanges>> sync_mailbox(ImapSession& session, const SyncContext& context,
                                                     const SyncFolder& folder,
                                                     const std::optional<GmailLabelMap>& label_map,
                                                     const std::vector<SyncFolder>& label_folders) {
  SyncChanges changes;
  // A pass already running on this mailbox finishes first; this one then sees
  // its results instead of repeating its work.
  auto claim = co_await claim_mailbox(folder.mailbox_id);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  MailStore& store = *context.store;
  const std::string& mailbox_id = folder.mailbox_id;
  const std::vector<std::string> label_ids = label_map ? label_mailbox_ids(*label_map) : std::vector<std::string>{};

  // 1-3: select, cursor, UIDVALIDITY.
  // Named: g++ 12 destroys a temporary inside a co_await twice.
  const FolderRef folder_ref{folder.mailbox_id, folder.path};
  auto visit = co_await enter_folder(session, folder_ref, FolderWork::sync);
  if (!visit) co_return std::unexpected(folder_shut_error("SELECT", visit.error()));
  std::optional<SelectInfo> select = visit->opened();
  auto loaded = load_mailbox_cursor(store, mailbox_id);
  if (!loaded) co_return store_error(loaded.error());
  MailboxCursor cursor = loaded->value_or(MailboxCursor{});
  if (cursor.uidvalidity && *cursor.uidvalidity != static_cast<std::int64_t>(select->uid_validity)) {
    if (auto r = reset_mailbox(store, mailbox_id, select->uid_validity); !r) co_return store_error(r.error());
    for (const auto& id : label_ids)
      if (auto r = reset_mailbox(store, id, select->uid_validity); !r) co_return store_error(r.error());
    changes.uidvalidity_reset = true;
    cursor = MailboxCursor{};
  }
  // 4: a folder never synchronised.
  const bool is_initial = !cursor.uidnext.has_value();
  const std::uint32_t uidnext_before =
      is_initial ? kNothingNew
                 : static_cast<std::uint32_t>(std::clamp<std::int64_t>(*cursor.uidnext, 0, kNothingNew));

  // 5-7: local map, window, vanished.
  auto local = local_flags(store, mailbox_id);
  if (!local) co_return store_error(local.error());
  // Read before the search: a placeholder whose move was done by then has its server copy listed.
  auto placeholders = settled_placeholders(store, mailbox_id);
  if (!placeholders) co_return store_error(placeholders.error());
  auto copies_from = note_copy_floor(store, mailbox_id, is_initial ? std::nullopt : std::optional(uidnext_before));
  if (!copies_from) co_return store_error(copies_from.error());
  auto listing = co_await list_pass(session, context, folder, select->exists,
                                    is_initial ? std::nullopt : std::optional(uidnext_before));
  if (!listing) co_return std::unexpected(std::move(listing).error());
  // Ascending and without repeats. Without the window's search only the new mail is listed: nothing
  // held is taken for gone, and no kept-back message for forgotten, until a pass has the search.
  const std::vector<std::uint32_t>& window = listing->uids;
  const bool whole = listing->whole;
  // A server that names no UIDNEXT would leave the cursor without one, and every later pass
  // would take the folder for a new one, losing its floor and calling its backfill done. The
  // next UID is past every UID listed and never below the one stored.
  if (!select->uid_next) select->uid_next = uidnext_past(window, cursor.uidnext);
  if (whole)
    for (const auto& [uid, flags] : *local)
      if (!std::binary_search(window.begin(), window.end(), uid)) changes.vanished_uids.push_back(uid);
  if (!changes.vanished_uids.empty()) {
    if (auto r = forget_uids(store, mailbox_id, changes.vanished_uids); !r) co_return store_error(r.error());
    for (const auto& id : label_ids)
      if (auto r = forget_uids(store, id, changes.vanished_uids); !r) co_return store_error(r.error());
    for (const auto uid : changes.vanished_uids) local->erase(uid);
  }
  // Messages the server kept back before: those it no longer lists are forgotten, and the
  // rest are left to the withheld retry, which asks for them a piece at a time. Asking for them
  // all here would hold the folder (and a first pass, the whole account) for as long as a server
  // keeping back a hundred thousand takes to answer nothing.
  UidRanges withheld;
  {
    auto held = load_withheld(store, mailbox_id);
    if (!held) co_return store_error(held.error());
    withheld = withheld_uids_of(*held);
    UidRanges unlisted;
    for (const WithheldRange& w : *held) {
      if (!whole) break;
      std::vector<std::uint32_t> listed;
      for (auto it = std::lower_bound(window.begin(), window.end(), w.first); it != window.end() && *it <= w.last; ++it)
        listed.push_back(*it);
      for (const UidRange& r : ranges_minus({{w.first, w.last}}, uid_ranges_of(std::move(listed))))
        unlisted.push_back(r);
    }
    auto forgotten = forget_withheld(store, mailbox_id, unlisted);
    if (!forgotten) co_return store_error(forgotten.error());
    if (*forgotten > 0) changes.withheld_changed = true;
    // Gone from the server, a message whose fetch ended a session is suspect no more.
    if (*forgotten > 0)
      if (auto r = prune_header_breaks(store, mailbox_id); !r) co_return store_error(r.error());
  }

  // 8-9: new UIDs, batch, floor.
  std::optional<std::uint32_t> floor;
  if (cursor.floor_uid) floor = static_cast<std::uint32_t>(std::clamp<std::int64_t>(*cursor.floor_uid, 0, kNothingNew));
  std::vector<std::uint32_t> fresh;
  for (const auto uid : window)
    if (!local->contains(uid) && (!floor || uid >= *floor) && !ranges_contain(withheld, uid)) fresh.push_back(uid);
  std::vector<std::uint32_t> batch;
  if (is_initial) {
    const std::size_t n = std::min(kFirstPassBatch, fresh.size());
    batch.assign(fresh.end() - static_cast<std::ptrdiff_t>(n), fresh.end());
    floor = batch.empty() ? std::nullopt : std::optional<std::uint32_t>(batch.front());
    changes.backfill_pending = fresh.size() > kFirstPassBatch;
  } else {
    batch = fresh;
    changes.backfill_pending = whole ? floor && !window.empty() && window.front() < *floor
                                     : cursor.backfill_state == std::optional<std::string>("pending");
  }

  // 10: headers, newest first.
  changes.fetched_uids = batch;
  const MailboxChooser header_mailboxes = header_chooser(label_map, mailbox_id);
  {
    const std::vector<std::uint32_t> newest_first(batch.rbegin(), batch.rend());
    auto r = co_await fetch_and_store_headers(session, context, mailbox_id, select->uid_validity, newest_first,
                                              header_mailboxes, changes, uidnext_before);
    if (!r) co_return std::unexpected(r.error());
    // What the server kept back costs only those messages: the floor and cursor move past
    // them, and they are kept to be asked for again.
    auto w = record_withheld(context, folder, changes.withheld_uids, uidnext_before);
    if (!w) co_return store_error(w.error());
    if (!w->added.empty() || w->answered > 0) changes.withheld_changed = true;
  }
  // A placeholder still here after every new message listed was stored stands for a copy the server
  // no longer has. One the server lists but keeps back, in this pass or an earlier one, may be that
  // copy when it is new since the placeholders were made, so the placeholders then wait: the copy
  // takes its placeholder's place once it is answered (the withheld retry drops the rest then).
  bool copy_kept_back = false;
  if (!placeholders->empty() && *copies_from) {
    auto kept_back = load_withheld(store, mailbox_id, **copies_from, 1);
    if (!kept_back) co_return store_error(kept_back.error());
    copy_kept_back = !kept_back->empty();
  }
  if (whole && batch.size() == fresh.size() && !copy_kept_back) {
    auto dropped = drop_placeholders(store, mailbox_id, *placeholders);
    if (!dropped) co_return store_error(dropped.error());
    changes.touched_threads.insert(dropped->begin(), dropped->end());
  }

  // 11: flag answers, a step of its own: passed over, refused or ending the session, it costs the
  // flags alone, and the new mail stored above is kept and told of all the same.
  const std::uint32_t lower = floor && *floor > 0 ? *floor : 1;
  auto flag_step = co_await read_pass_flags(session, context, folder, cursor, *select, is_initial, *local, lower);
  if (!flag_step) co_return std::unexpected(std::move(flag_step).error());
  const PassFlags* flagged = &flag_step->flags;
  const std::vector<FetchedFlags>& answers = flagged->answers;

  // 12: flag changes in one transaction, then what is still to be asked again.
  std::vector<FlagChange> flag_changes;
  for (const auto& a : answers)
    if (auto it = local->find(a.uid); it != local->end() && it->second != a.flags)
      flag_changes.push_back({a.uid, a.flags, a.modseq});
  changes.flag_changes = flag_changes.size();
  if (!flag_changes.empty()) {
    if (auto r = write_flag_changes(store, mailbox_id, flag_changes, context.ops); !r) co_return store_error(r.error());
    auto conn = store.read();
    for (const auto& c : flag_changes) {
      auto t = thread_of_uid(*conn, mailbox_id, c.uid);
      if (!t) co_return store_error(t.error());
      if (*t) changes.touched_threads.insert(**t);
    }
  }
  if (flagged->record)
    if (auto r = save_flag_recheck(store, mailbox_id, *flagged->record); !r) co_return store_error(r.error());

  // 13: Gmail label memberships.
  if (label_map) {
    std::vector<std::uint32_t> refetch;
    for (const auto& a : answers) {
      if (!local->contains(a.uid) || !a.labels) continue;
      const std::vector<std::string> wanted_list = gmail_label_mailboxes(*label_map, *a.labels);
      const std::set<std::string> wanted(wanted_list.begin(), wanted_list.end());
      std::set<std::string> current;
      for (const auto& [label, id] : label_map->labels) {
        auto held = holds_uid(store, id, a.uid);
        if (!held) co_return store_error(held.error());
        if (*held) current.insert(id);
      }
      for (const auto& id : current)
        if (!wanted.contains(id))
          if (auto r = forget_uids(store, id, {a.uid}); !r) co_return store_error(r.error());
      const bool missing = std::any_of(wanted.begin(), wanted.end(), [&](const std::string& id) {
        return id != label_map->all_mail_id && !current.contains(id);
      });
      if (missing && std::find(refetch.begin(), refetch.end(), a.uid) == refetch.end()) refetch.push_back(a.uid);
      auto conn = store.read();
      auto t = thread_of_uid(*conn, mailbox_id, a.uid);
      if (!t) co_return store_error(t.error());
      if (*t) changes.touched_threads.insert(**t);
    }
    if (!refetch.empty()) {
      // A re-fetch left unanswered keeps nothing back: its messages are stored.
      const std::vector<std::uint32_t> withheld = changes.withheld_uids;
      auto r = co_await fetch_and_store_headers(session, context, mailbox_id, select->uid_validity, refetch,
                                                header_mailboxes, changes, kNothingNew);
      changes.withheld_uids = withheld;
      if (!r) co_return std::unexpected(r.error());
    }
  }

  // 14: waiting operations of a reset folder bound again.
  if (changes.uidvalidity_reset && context.ops.rebind_after_reset) {
    if (auto r = context.ops.rebind_after_reset(store, mailbox_id); !r) co_return store_error(r.error());
    for (const auto& id : label_ids)
      if (auto r = context.ops.rebind_after_reset(store, id); !r) co_return store_error(r.error());
  }

  // 15-18: the cursor, then as after every store: waiting operations resolved, system
  // operations (rules, muted threads) and events.
  const SelectInfo saved = cursor_select(*select, cursor, flag_step->read);
  if (auto r = save_mailbox_cursor(store, mailbox_id, saved, floor, changes.backfill_pending, context.depth_days); !r)
    co_return store_error(r.error());
  if (auto r = after_store(context, folder, label_folders, changes); !r) co_return store_error(r.error());
  if (flag_step->broke) co_return std::unexpected(*flag_step->broke);
  co_return changes;
}

}  // namespace tevra
