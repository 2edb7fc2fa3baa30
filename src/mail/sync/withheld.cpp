#include "mail/sync/withheld.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "mail/sync/after_store.h"
#include "mail/sync/cursor_store.h"
#include "mail/sync/header_breaks.h"
#include "mail/sync/headers.h"
#include "mail/sync/imap_select.h"
#include "mail/sync/placeholders.h"
#include "mail/sync/reconcile.h"
#include "mail/sync/sync_one.h"
#include "util/log.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kNothingNew = std::numeric_limits<std::uint32_t>::max();

std::unexpected<SyncError> store_error(const MailStoreError& e) { return std::unexpected(SyncError(e)); }

// Those of `uids` the server still lists within the history window.
asio::awaitable<imap::ImapResult<std::vector<std::uint32_t>>> still_listed(ImapSession& session,
                                                                             const std::vector<std::uint32_t>& uids,
                                                                             std::optional<std::int64_t> since_ms) {
  std::vector<std::uint32_t> out;
  for (const std::string& set : uid_set_chunks(uids)) {
    imap::Command search("UID SEARCH");
    search.atom("UID").atom(set);
    if (since_ms) search.atom("SINCE").atom(imap_search_date(*since_ms));
    auto found = co_await uid_search(session, std::move(search));
    if (!found) co_return std::unexpected(std::move(found).error());
    out.insert(out.end(), found->begin(), found->end());
  }
  std::sort(out.begin(), out.end());
  co_return out;
}

}  // namespace

std::string withheld_line(const std::string& account_id, const std::string& path, const WithheldNote& note) {
  std::string line;
  if (!note.added.empty())
    line = fmt::format("no answer to the header fetch of UID {}, asked twice; asked for again later ({} withheld)",
                       uid_ranges_text(note.added), note.held);
  if (note.answered > 0) {
    if (!line.empty()) line += "; ";
    line += fmt::format("{} withheld message(s) answered at last and stored", note.answered);
  }
  if (line.empty()) return line;
  return account_id + ": " + path + ": " + line;
}

StoreResult<WithheldNote> record_withheld(const SyncContext& context, const SyncFolder& folder,
                                          const std::vector<std::uint32_t>& withheld, std::uint32_t new_from) {
  WithheldNote note = TRY(note_withheld(*context.store, folder.mailbox_id, withheld, new_from));
  if (const std::string line = withheld_line(context.account_id, folder.path, note); !line.empty())
    log_line("mail", line);
  return note;
}

asio::awaitable<SyncResult<WithheldRetry>> retry_withheld(ImapSession& session, const SyncContext& context,
                                                         const std::vector<SyncFolder>& folders,
                                                         const SyncFolder& folder, std::optional<UidRanges> set) {
  WithheldRetry done;
  // Never beside a sync pass of the same folder, which may be forgetting them.
  auto claim = co_await claim_mailbox(folder.mailbox_id);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  MailStore& store = *context.store;
  auto from = load_withheld_resume(store, folder.mailbox_id);
  if (!from) co_return store_error(from.error());
  auto sets = load_header_breaks(store, folder.mailbox_id);
  if (!sets) co_return store_error(sets.error());
  const bool walk = !set;
  auto held = walk ? load_withheld(store, folder.mailbox_id, *from, kWithheldRetryPiece)
                   : load_withheld_within(store, folder.mailbox_id, *set);
  if (!held) co_return store_error(held.error());
  if (held->empty()) {
    // Past the last one (some were answered or forgotten since): the next piece starts over.
    if (walk && *from > 1)
      if (auto r = save_withheld_resume(store, folder.mailbox_id, 1); !r) co_return store_error(r.error());
    // Sets no longer kept back are suspect no more.
    if (!walk)
      if (auto r = prune_header_breaks(store, folder.mailbox_id); !r) co_return store_error(r.error());
    co_return done;
  }

  // Read before the folder is opened: what may go once no copy is kept back. A move that ends after
  // the open answered leaves a placeholder this pass never saw, and so does not drop.
  auto placeholders = settled_placeholders(store, folder.mailbox_id);
  if (!placeholders) co_return store_error(placeholders.error());
  auto copies_from = copy_floor(store, folder.mailbox_id);
  if (!copies_from) co_return store_error(copies_from.error());

  // Named: g++ 12 destroys a temporary inside a co_await twice.
  const FolderRef folder_ref{folder.mailbox_id, folder.path};
  auto visit = co_await enter_folder(session, folder_ref, FolderWork::withheld);
  if (!visit) co_return std::unexpected(folder_shut_error("SELECT", visit.error()));
  const SelectInfo* select = &visit->opened();
  auto cursor = load_mailbox_cursor(store, folder.mailbox_id);
  if (!cursor) co_return store_error(cursor.error());
  if (!*cursor || (*cursor)->uidvalidity != static_cast<std::int64_t>(select->uid_validity)) co_return done;

  SyncContext pass = context;
  if (context.classify_source) pass.classify = context.classify_source();
  const LabelScope scope = label_scope(folders, folder, session.caps);
  const MailboxChooser chooser = header_chooser(scope.map, folder.mailbox_id);
  const std::vector<WithheldRange> piece = std::move(*held);
  const UidRanges uids = withheld_uids_of(piece);
  done.asked = uid_count(uids);
  auto listed = co_await still_listed(session, uids_of(uids), context.since_ms);
  if (!listed) co_return std::unexpected(folder_command_error("UID SEARCH", listed.error()));
  // Only what was asked: a UID the server adds on its own is no withheld message.
  std::erase_if(*listed, [&](std::uint32_t uid) { return !ranges_contain(uids, uid); });
  listed->erase(std::unique(listed->begin(), listed->end()), listed->end());
  auto forgotten = forget_withheld(store, folder.mailbox_id, ranges_minus(uids, uid_ranges_of(*listed)));
  if (!forgotten) co_return store_error(forgotten.error());
  done.forgotten = *forgotten;

  // Newest first, those that were new mail stored as new mail. Those of a fetch that ended a session
  // are asked for only in their own turn, apart: the walk passes over them.
  const auto was_new = [&piece](std::uint32_t uid) {
    auto row = std::upper_bound(piece.begin(), piece.end(), uid,
                                [](std::uint32_t u, const WithheldRange& r) { return u < r.first; });
    return row != piece.begin() && std::prev(row)->last >= uid && std::prev(row)->new_mail;
  };
  const UidRanges suspect = broken_uids(*sets);
  std::vector<std::uint32_t> old_mail, new_mail, apart;
  for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
    if (!ranges_contain(suspect, *it)) (was_new(*it) ? new_mail : old_mail).push_back(*it);
    else if (!walk) apart.push_back(*it);
  }
  SyncChanges changes;
  auto fetched = co_await fetch_and_store_headers(session, pass, folder.mailbox_id, select->uid_validity, old_mail,
                                                  chooser, changes, kNothingNew);
  if (!fetched) co_return std::unexpected(fetched.error());
  fetched = co_await fetch_and_store_headers(session, pass, folder.mailbox_id, select->uid_validity, new_mail, chooser,
                                             changes, 0);
  if (!fetched) co_return std::unexpected(fetched.error());
  // A fetch asked apart that ends the session has narrowed its set; what came before it is still
  // told and kept below, and the walk goes on past this piece.
  const std::vector<std::vector<std::uint32_t>> fetches = apart_fetches(*sets, apart);
  for (const std::vector<std::uint32_t>& one : fetches) {
    const auto first_new = std::find_if(one.rbegin(), one.rend(), was_new);
    fetched = co_await fetch_and_store_headers(session, pass, folder.mailbox_id, select->uid_validity, one, chooser,
                                               changes, first_new == one.rend() ? kNothingNew : *first_new, nullptr,
                                               BrokenUids::asked_apart);
    if (!fetched) break;
  }
  // Those still kept back stay as they were; those that came leave the list.
  auto note = note_withheld(store, folder.mailbox_id, {}, kNothingNew);
  if (!note) co_return store_error(note.error());
  if (auto r = prune_header_breaks(store, folder.mailbox_id); !r) co_return store_error(r.error());
  done.answered = note->answered;
  done.held = note->held;
  changes.withheld_changed = *forgotten > 0 || note->answered > 0;
  // The pass before kept the placeholders for a copy kept back. Once the last that could be one is
  // answered or gone, those left have no copy, as that pass would have found: unless mail came since
  // it selected the folder (UIDNEXT moved on), which may be a copy no pass has seen yet.
  if (!placeholders->empty() && piece.back().last >= *copies_from && select->uid_next &&
      static_cast<std::int64_t>(*select->uid_next) == (*cursor)->uidnext.value_or(-1)) {
    auto kept_back = load_withheld(store, folder.mailbox_id, *copies_from, 1);
    if (!kept_back) co_return store_error(kept_back.error());
    if (kept_back->empty()) {
      auto dropped = drop_placeholders(store, folder.mailbox_id, *placeholders);
      if (!dropped) co_return store_error(dropped.error());
      changes.touched_threads.insert(dropped->begin(), dropped->end());
    }
  }
  if (auto r = after_store(pass, folder, scope.label_folders, changes); !r) co_return store_error(r.error());

  // The next piece goes on after this one, or starts over once none is left past it.
  const std::uint32_t last = piece.back().last;
  std::uint32_t next = 1;
  if (last != kNothingNew) {
    auto after = load_withheld(store, folder.mailbox_id, last + 1, 1);
    if (!after) co_return store_error(after.error());
    if (!after->empty()) next = last + 1;
  }
  done.walk_done = walk ? next == 1 : *from <= 1;
  if (walk)
    if (auto r = save_withheld_resume(store, folder.mailbox_id, next); !r) co_return store_error(r.error());
  if (const std::string line = withheld_line(context.account_id, folder.path, WithheldNote{{}, done.answered, done.held});
      !line.empty())
    log_line("mail", line);
  if (!fetched) co_return std::unexpected(fetched.error());
  co_return done;
}

}  // namespace tevra
