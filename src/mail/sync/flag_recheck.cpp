#include "mail/sync/flag_recheck.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "mail/store/kv.h"
#include "mail/sync/cursor_store.h"
#include "mail/sync/headers.h"
#include "mail/sync/imap_select.h"
#include "mail/sync/reconcile.h"
#include "util/log.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kTopUid = std::numeric_limits<std::uint32_t>::max();

std::string record_key(std::string_view mailbox_id) {
  return std::string(kv_keys::kFlagRecheck) + std::string(mailbox_id);
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A stored value that can't be read is forgotten: read as every UID, one corrupt row would have the
// folder ask for every flag it holds. The messages it named keep their stored flags, which the
// folder's next changes (CONDSTORE) or its flag sweep bring up to date.
StoreResult<std::optional<FlagRecheck>> read_stored(MailStore& store, std::string_view mailbox_id,
                                                    const std::string& value) {
  if (auto record = parse_flag_recheck(value)) return record;
  // A delete that fails costs nothing but this line: the record is read as none all the same, and
  // removed at a later read or replaced by the next record kept.
  if (auto deleted = kv_delete(store, record_key(mailbox_id)); !deleted)
    log_line("mail", std::string(mailbox_id) + ": an unreadable flag recheck record could not be removed: " +
                         deleted.error().text());
  log_line("mail", std::string(mailbox_id) +
                       ": the messages whose flags were to be asked again could not be read back; forgotten");
  return std::optional<FlagRecheck>{};
}

// One more ask that read none of those it asked: the wait before the next doubles, up to the longest.
std::uint32_t missed(std::uint32_t misses) { return std::min(misses + 1, kFlagRecheckMostMisses); }

// The stored flags of those of `uids` (ascending) the folder holds; none for a value that is no number.
StoreResult<std::map<std::uint32_t, std::optional<std::uint32_t>>> held_flags(MailStore& store,
                                                                             const std::string& mailbox_id,
                                                                             const std::vector<std::uint32_t>& uids) {
  std::map<std::uint32_t, std::optional<std::uint32_t>> out;
  if (uids.empty()) return out;
  const std::set<std::uint32_t> wanted(uids.begin(), uids.end());
  auto conn = store.read();
  auto st = TRY(conn->cached(
      "SELECT mm.uid, m.flags FROM message_mailboxes mm JOIN messages m ON m.id = mm.message_id\n"
      "WHERE mm.mailbox_id = ?1 AND mm.uid BETWEEN ?2 AND ?3"));
  st.bind(1, mailbox_id).bind(2, uids.front()).bind(3, uids.back());
  while (TRY(st.step())) {
    const std::int64_t uid = TRY(st.get_int64(0));
    if (uid <= 0 || uid > kTopUid || !wanted.contains(static_cast<std::uint32_t>(uid))) continue;
    const auto flags = st.get_int64(1);
    out[static_cast<std::uint32_t>(uid)] =
        flags ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*flags)) : std::nullopt;
  }
  return out;
}

std::set<std::uint32_t> uids_in(const std::vector<FetchedFlags>& answers) {
  std::set<std::uint32_t> out;
  for (const FetchedFlags& a : answers) out.insert(a.uid);
  return out;
}

}  // namespace

std::string flag_recheck_text(const FlagRecheck& record) {
  std::string text =
      uid_ranges_text(record.uids) + " " + std::to_string(record.next) + " " + std::to_string(record.asked_ms);
  if (record.misses > 0) text += " " + std::to_string(record.misses);
  return text;
}

std::optional<FlagRecheck> parse_flag_recheck(std::string_view text) {
  const std::size_t a = text.find(' ');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = text.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::size_t c = text.find(' ', b + 1);
  auto uids = parse_uid_ranges(text.substr(0, a));
  auto next = parse_number<std::uint32_t>(text.substr(a + 1, b - a - 1));
  auto asked = parse_number<std::int64_t>(text.substr(b + 1, c == std::string_view::npos ? c : c - b - 1));
  // A record written before the pace was kept has no count: it is at the first pace.
  std::optional<std::uint32_t> misses = 0;
  if (c != std::string_view::npos) misses = parse_number<std::uint32_t>(text.substr(c + 1));
  if (!uids || uids->empty() || !next || !asked || !misses) return std::nullopt;
  return FlagRecheck{std::move(*uids), std::max<std::uint32_t>(*next, 1), *asked,
                     std::min(*misses, kFlagRecheckMostMisses)};
}

StoreResult<std::optional<FlagRecheck>> load_flag_recheck(MailStore& store, std::string_view mailbox_id) {
  const std::optional<std::string> stored = TRY(kv_get(store, record_key(mailbox_id)));
  if (!stored) return std::optional<FlagRecheck>{};
  return read_stored(store, mailbox_id, *stored);
}

StoreResult<void> save_flag_recheck(MailStore& store, std::string_view mailbox_id, const FlagRecheck& record) {
  if (record.uids.empty()) return kv_delete(store, record_key(mailbox_id));
  return kv_put(store, record_key(mailbox_id), flag_recheck_text(record));
}

StoreResult<std::map<std::string, FlagRecheck>> flag_rechecks_of(MailStore& store, std::string_view account_id) {
  const std::string prefix = std::string(kv_keys::kFlagRecheck) + std::string(account_id) + "|";
  std::map<std::string, FlagRecheck> out;
  for (const auto& [rest, value] : TRY(kv_prefix_scan(store, prefix))) {
    const std::string mailbox_id = std::string(account_id) + "|" + rest;
    if (auto record = TRY(read_stored(store, mailbox_id, value))) out.emplace(mailbox_id, std::move(*record));
  }
  return out;
}

std::int64_t flag_recheck_wait(const FlagRecheck& record, std::int64_t every) {
  if (every <= 0) return 0;
  const std::int64_t longest = std::max(every, kFlagRecheckLongestMs);
  std::int64_t wait = every;
  for (std::uint32_t i = 0; i < record.misses && wait < longest; ++i) wait *= 2;
  return std::min(wait, longest);
}

bool flag_recheck_due(const FlagRecheck& record, std::int64_t now, std::int64_t every) {
  return !record.uids.empty() && now - record.asked_ms >= flag_recheck_wait(record, every);
}

RecheckPiece recheck_piece(const UidRanges& from, std::uint32_t next, std::size_t max) {
  RecheckPiece piece;
  if (from.empty() || max == 0) return piece;
  // The run holding `next`, or the first past it; past the last run the walk starts over.
  auto run = std::lower_bound(from.begin(), from.end(), next,
                              [](const UidRange& r, std::uint32_t uid) { return r.last < uid; });
  std::uint64_t uid = 0;
  if (run == from.end()) {
    run = from.begin();
    uid = run->first;
  } else {
    uid = std::max(run->first, next);
  }
  for (;;) {
    if (uid > run->last) {
      if (++run == from.end()) return piece;  // next stays 1: the walk starts over
      uid = run->first;
    }
    if (piece.uids.size() == max) {
      piece.next = static_cast<std::uint32_t>(uid);
      return piece;
    }
    piece.uids.push_back(static_cast<std::uint32_t>(uid++));
  }
}

asio::awaitable<SyncResult<PassFlags>> recheck_flags(ImapSession& session, MailStore& store, const SyncFolder& folder,
                                                    const std::map<std::uint32_t, std::uint32_t>& held,
                                                    std::uint32_t lower, FlagFetch fetched, std::int64_t now) {
  PassFlags out;
  auto loaded = load_flag_recheck(store, folder.mailbox_id);
  if (!loaded) co_return std::unexpected(SyncError(loaded.error()));
  const FlagRecheck before = loaded->value_or(FlagRecheck{});

  // What the pass's own fetch could not read, of the messages held.
  const std::set<std::uint32_t> read_now = uids_in(fetched.answers);
  std::set<std::uint32_t> unread_now;
  for (const std::uint32_t uid : fetched.unreadable_uids)
    if (held.contains(uid) && !read_now.contains(uid)) unread_now.insert(uid);
  if (fetched.unreadable_unknown > 0)
    for (auto it = held.lower_bound(lower); it != held.end(); ++it)
      if (!read_now.contains(it->first)) unread_now.insert(it->first);
  out.answers = std::move(fetched.answers);

  // Those remembered before: still held, not read by this pass and not just asked.
  std::vector<std::uint32_t> pending;
  if (!before.uids.empty())
    for (const auto& [uid, flags] : held)
      if (ranges_contain(before.uids, uid) && !read_now.contains(uid) && !unread_now.contains(uid))
        pending.push_back(uid);

  FlagRecheck after = before;
  std::set<std::uint32_t> read_again;
  const RecheckPiece piece = recheck_piece(uid_ranges_of(pending), before.next);
  if (!piece.uids.empty()) {
    auto r = co_await fetch_flags_of_uids(session, piece.uids);
    if (!r) co_return std::unexpected(folder_command_error("UID FETCH", r.error()));
    // Only an answer for a UID asked reads it again. Any other is a flag update the server sent
    // unasked: as in every flag fetch, its flags reach the message held under its UID, but it
    // lets no remembered UID go.
    const std::set<std::uint32_t> asked(piece.uids.begin(), piece.uids.end());
    for (const FetchedFlags& a : r->answers)
      if (asked.contains(a.uid)) read_again.insert(a.uid);
    out.answers.insert(out.answers.end(), r->answers.begin(), r->answers.end());
    after.next = piece.next;
    after.misses = read_again.empty() ? missed(before.misses) : 0;
  }
  if (!piece.uids.empty() || !unread_now.empty()) after.asked_ms = now;
  // Messages newly unreadable are asked again at the first pace.
  for (const std::uint32_t uid : unread_now)
    if (!ranges_contain(before.uids, uid)) after.misses = 0;

  std::vector<std::uint32_t> keep(unread_now.begin(), unread_now.end());
  std::vector<std::uint32_t> came;
  for (const std::uint32_t uid : pending) (read_again.contains(uid) ? came : keep).push_back(uid);
  after.uids = uid_ranges_of(std::move(keep));
  if (!came.empty())
    log_line("mail", folder.mailbox_id + ": the flags of UID " + uid_set(came) + " answered readably at last");
  if (after.uids.empty()) after = FlagRecheck{};
  if (after != before) out.record = after;
  co_return out;
}

asio::awaitable<SyncResult<bool>> probe_flag_recheck(ImapSession& session, MailStore& store, const SyncFolder& folder,
                                                    std::int64_t now, std::int64_t every) {
  auto claim = co_await claim_mailbox(folder.mailbox_id);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  // Read under the claim: a pass that ran meanwhile may have asked them or let them go.
  auto loaded = load_flag_recheck(store, folder.mailbox_id);
  if (!loaded) co_return std::unexpected(SyncError(loaded.error()));
  if (!*loaded || !flag_recheck_due(**loaded, now, every)) co_return false;
  FlagRecheck record = **loaded;

  // Named: g++ 12 destroys a temporary inside a co_await twice.
  const FolderRef folder_ref{folder.mailbox_id, folder.path};
  // The ask is the folder's flag fetch: while that waits out its own fault, so does this.
  if (session.gate)
    if (auto words = session.gate->held(folder_ref, FolderWork::flags))
      co_return std::unexpected(folder_shut_error("UID FETCH", FolderShut{true, std::move(*words), {}}));
  auto visit = co_await enter_folder(session, folder_ref, FolderWork::sync);
  if (!visit) co_return std::unexpected(folder_shut_error("SELECT", visit.error()));
  const SelectInfo* select = &visit->opened();
  auto cursor = load_mailbox_cursor(store, folder.mailbox_id);
  if (!cursor) co_return std::unexpected(SyncError(cursor.error()));
  // Those UIDs name nothing under a new UIDVALIDITY: the pass resets the folder.
  if (uidvalidity_changed(*cursor, *select)) co_return true;

  const RecheckPiece piece = recheck_piece(record.uids, record.next);
  imap::ImapResult<FlagFetch> r;
  {
    // Its failure is the flag fetch's, never the folder's.
    FolderStep step(session, FolderWork::flags);
    r = co_await fetch_flags_of_uids(session, piece.uids);
  }
  if (!r) co_return std::unexpected(folder_command_error("UID FETCH", r.error()));
  auto stored = held_flags(store, folder.mailbox_id, piece.uids);
  if (!stored) co_return std::unexpected(SyncError(stored.error()));
  // An answer that reads and matches what is stored leaves nothing to take in: it is let go here,
  // and so is a UID the folder no longer holds, answered or not. One that differs, or carries
  // labels, which only a pass compares, is taken in by a pass, which asks the same piece again.
  const std::set<std::uint32_t> asked(piece.uids.begin(), piece.uids.end());
  std::vector<std::uint32_t> settled;
  for (const std::uint32_t uid : piece.uids)
    if (!stored->contains(uid)) settled.push_back(uid);
  bool read = false;
  for (const FetchedFlags& a : r->answers) {
    if (!asked.contains(a.uid)) continue;
    auto held = stored->find(a.uid);
    if (held == stored->end()) continue;
    if (held->second != a.flags || a.labels) co_return true;
    settled.push_back(a.uid);
    read = true;
  }
  record.uids = ranges_minus(record.uids, uid_ranges_of(std::move(settled)));
  record.next = piece.next;
  record.asked_ms = now;
  record.misses = read ? 0 : missed(record.misses);
  if (auto saved = save_flag_recheck(store, folder.mailbox_id, record); !saved)
    co_return std::unexpected(SyncError(saved.error()));
  co_return false;
}

}  // namespace tevra
