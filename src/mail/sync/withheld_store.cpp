#include "mail/sync/withheld_store.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "mail/store/kv.h"

namespace tevra {

namespace {

using Rows = std::vector<WithheldRange>;

constexpr std::int64_t kMaxUid = 0xFFFFFFFFLL;

// The kv key of a mailbox's walk.
std::string resume_key(std::string_view mailbox_id) { return "withheld_resume:" + std::string(mailbox_id); }

std::uint64_t count_of(const Rows& rows) {
  std::uint64_t n = 0;
  for (const WithheldRange& r : rows) n += std::uint64_t{r.last} - r.first + 1;
  return n;
}

// A stored row, or none when it is not a run of valid UIDs.
StoreResult<std::optional<WithheldRange>> read_row(sqlite::Statement& st) {
  const std::int64_t first = TRY(st.get_int64(0));
  const std::int64_t last = TRY(st.get_int64(1));
  const bool new_mail = TRY(st.get_int64(2)) != 0;
  if (first <= 0 || last < first || last > kMaxUid) return std::optional<WithheldRange>{};
  return std::optional<WithheldRange>(
      WithheldRange{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last), new_mail});
}

// The rows that overlap or touch [first, last], ascending: all that a change of those
// UIDs can split or merge with. The run starting at or below first - 1 is found by the
// key, so the read costs the rows near the change, not the mailbox's.
StoreResult<Rows> rows_near(sqlite::Connection& conn, std::string_view mailbox_id, std::uint32_t first,
                            std::uint32_t last) {
  const std::int64_t lo = std::int64_t{first} - 1;
  const std::int64_t hi = std::int64_t{last} + 1;
  auto st = TRY(conn.cached(
      "SELECT first_uid, last_uid, new_mail FROM withheld_ranges WHERE mailbox_id = ?1 AND first_uid <= ?3\n"
      "AND first_uid >= COALESCE((SELECT first_uid FROM withheld_ranges WHERE mailbox_id = ?1 AND first_uid <= ?2\n"
      "ORDER BY first_uid DESC LIMIT 1), ?2) ORDER BY first_uid"));
  st.bind(1, mailbox_id).bind(2, lo).bind(3, hi);
  Rows out;
  while (TRY(st.step()))
    if (auto row = TRY(read_row(st)); row && std::int64_t{row->last} >= lo) out.push_back(*row);
  return out;
}

// Touching runs of one mark become one.
Rows merged(Rows rows) {
  std::sort(rows.begin(), rows.end(), [](const WithheldRange& a, const WithheldRange& b) { return a.first < b.first; });
  Rows out;
  for (const WithheldRange& r : rows) {
    if (!out.empty() && out.back().new_mail == r.new_mail && std::uint64_t{out.back().last} + 1 == r.first)
      out.back().last = r.last;
    else
      out.push_back(r);
  }
  return out;
}

// `rows` ascending by first UID.
bool has_row(const Rows& rows, const WithheldRange& row) {
  auto it = std::lower_bound(rows.begin(), rows.end(), row.first,
                             [](const WithheldRange& r, std::uint32_t first) { return r.first < first; });
  return it != rows.end() && *it == row;
}

// Puts `after` in place of `before` (both ascending): the rows only `before` has go, those
// only `after` has come; a row in both is left alone.
StoreResult<void> rewrite(sqlite::Connection& conn, std::string_view mailbox_id, const Rows& before, const Rows& after) {
  for (const WithheldRange& r : before) {
    if (has_row(after, r)) continue;
    auto st = TRY(conn.cached("DELETE FROM withheld_ranges WHERE mailbox_id = ?1 AND first_uid = ?2"));
    TRY(st.bind(1, mailbox_id).bind(2, r.first).run());
  }
  for (const WithheldRange& r : after) {
    if (has_row(before, r)) continue;
    auto st = TRY(conn.cached(
        "INSERT INTO withheld_ranges (mailbox_id, first_uid, last_uid, new_mail) VALUES (?1, ?2, ?3, ?4)"));
    TRY(st.bind(1, mailbox_id).bind(2, r.first).bind(3, r.last).bind(4, r.new_mail).run());
  }
  return {};
}

// Takes `cut` out of the mailbox's runs; answers how many UIDs left.
StoreResult<std::uint64_t> cut_range(sqlite::Connection& conn, std::string_view mailbox_id, UidRange cut) {
  const Rows before = TRY(rows_near(conn, mailbox_id, cut.first, cut.last));
  Rows after;
  for (const WithheldRange& r : before)
    for (const UidRange& piece : ranges_minus({{r.first, r.last}}, {cut}))
      after.push_back({piece.first, piece.last, r.new_mail});
  TRY(rewrite(conn, mailbox_id, before, after));
  return count_of(before) - count_of(after);
}

// Adds the UIDs of `add` that are not withheld yet, with its mark; answers those.
StoreResult<UidRanges> add_range(sqlite::Connection& conn, std::string_view mailbox_id, const WithheldRange& add) {
  const Rows before = TRY(rows_near(conn, mailbox_id, add.first, add.last));
  const UidRanges fresh = ranges_minus({{add.first, add.last}}, withheld_uids_of(before));
  if (fresh.empty()) return fresh;
  Rows after = before;
  for (const UidRange& piece : fresh) after.push_back({piece.first, piece.last, add.new_mail});
  TRY(rewrite(conn, mailbox_id, before, merged(std::move(after))));
  return fresh;
}

StoreResult<std::uint64_t> held_in(sqlite::Connection& conn, std::string_view mailbox_id) {
  auto st = TRY(conn.cached(
      "SELECT COALESCE(SUM(last_uid - first_uid + 1), 0) FROM withheld_ranges WHERE mailbox_id = ?1\n"
      "AND typeof(first_uid) = 'integer' AND typeof(last_uid) = 'integer'\n"
      "AND first_uid > 0 AND last_uid >= first_uid AND last_uid <= 4294967295"));
  st.bind(1, mailbox_id);
  TRY(st.step());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(TRY(st.get_int64(0)), 0));
}

void append_run(UidRanges& to, const UidRanges& more) {
  for (const UidRange& r : more) {
    if (!to.empty() && std::uint64_t{to.back().last} + 1 == r.first) to.back().last = r.last;
    else to.push_back(r);
  }
}

}  // namespace

UidRanges withheld_uids_of(const std::vector<WithheldRange>& ranges) {
  UidRanges out;
  for (const WithheldRange& r : ranges) append_run(out, {{r.first, r.last}});
  return out;
}

StoreResult<WithheldNote> note_withheld(MailStore& store, std::string_view mailbox_id,
                                        const std::vector<std::uint32_t>& withheld, std::uint32_t new_from) {
  WithheldNote note;
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  std::vector<std::uint32_t> came;
  {
    // From each run into the memberships' key, never the other way round: the memberships
    // found are only the messages stored since they were withheld. CROSS JOIN keeps that order.
    auto st = TRY(conn->cached(
        "SELECT mm.uid FROM withheld_ranges w CROSS JOIN message_mailboxes mm\n"
        "ON mm.mailbox_id = w.mailbox_id AND mm.uid BETWEEN w.first_uid AND w.last_uid WHERE w.mailbox_id = ?1"));
    st.bind(1, mailbox_id);
    while (TRY(st.step()))
      if (const std::int64_t uid = TRY(st.get_int64(0)); uid > 0 && uid <= kMaxUid)
        came.push_back(static_cast<std::uint32_t>(uid));
  }
  for (const UidRange& r : uid_ranges_of(std::move(came))) note.answered += TRY(cut_range(*conn, mailbox_id, r));

  std::vector<std::uint32_t> missing;
  for (const std::uint32_t uid : withheld) {
    auto st = TRY(conn->cached("SELECT 1 FROM message_mailboxes WHERE mailbox_id = ?1 AND uid = ?2"));
    st.bind(1, mailbox_id).bind(2, uid);
    if (!TRY(st.step())) missing.push_back(uid);
  }
  // 4294967295 marks nothing as new, the top UID included.
  const std::uint64_t first_new = new_from == kMaxUid ? kMaxUid + 1 : new_from;
  for (const UidRange& r : uid_ranges_of(std::move(missing))) {
    // A run crossing `first_new` is new mail from there on.
    if (r.first < first_new) {
      const auto last = static_cast<std::uint32_t>(std::min<std::uint64_t>(r.last, first_new - 1));
      append_run(note.added, TRY(add_range(*conn, mailbox_id, {r.first, last, false})));
    }
    if (r.last >= first_new) {
      const std::uint32_t first = std::max(r.first, new_from);
      append_run(note.added, TRY(add_range(*conn, mailbox_id, {first, r.last, true})));
    }
  }
  note.held = TRY(held_in(*conn, mailbox_id));
  TRY(tx.commit());
  return note;
}

StoreResult<std::vector<WithheldRange>> load_withheld(MailStore& store, std::string_view mailbox_id,
                                                      std::uint32_t from, std::uint64_t max_uids) {
  std::vector<WithheldRange> out;
  if (max_uids == 0) return out;
  auto conn = store.read();
  auto st = TRY(conn->cached(
      "SELECT first_uid, last_uid, new_mail FROM withheld_ranges WHERE mailbox_id = ?1\n"
      "AND first_uid >= COALESCE((SELECT first_uid FROM withheld_ranges WHERE mailbox_id = ?1 AND first_uid <= ?2\n"
      "ORDER BY first_uid DESC LIMIT 1), ?2) ORDER BY first_uid"));
  st.bind(1, mailbox_id).bind(2, from);
  std::uint64_t taken = 0;
  while (TRY(st.step())) {
    auto row = TRY(read_row(st));
    if (!row || row->last < from) continue;
    row->first = std::max(row->first, from);
    const std::uint64_t size = std::uint64_t{row->last} - row->first + 1;
    if (size >= max_uids - taken) {
      row->last = static_cast<std::uint32_t>(row->first + (max_uids - taken) - 1);
      out.push_back(*row);
      break;
    }
    taken += size;
    out.push_back(*row);
  }
  return out;
}

StoreResult<std::vector<WithheldRange>> load_withheld_within(MailStore& store, std::string_view mailbox_id,
                                                             const UidRanges& uids) {
  std::vector<WithheldRange> out;
  for (const UidRange& r : uids)
    for (WithheldRange w : TRY(load_withheld(store, mailbox_id, r.first, std::uint64_t{r.last} - r.first + 1))) {
      if (w.first > r.last) break;
      w.last = std::min(w.last, r.last);
      out.push_back(w);
    }
  return out;
}

StoreResult<std::uint64_t> forget_withheld(MailStore& store, std::string_view mailbox_id, const UidRanges& uids) {
  if (uids.empty()) return std::uint64_t{0};
  auto conn = store.write();
  auto tx = TRY(sqlite::Transaction::begin(*conn));
  std::uint64_t forgotten = 0;
  for (const UidRange& r : uids) forgotten += TRY(cut_range(*conn, mailbox_id, r));
  TRY(tx.commit());
  return forgotten;
}

StoreResult<std::uint32_t> load_withheld_resume(MailStore& store, std::string_view mailbox_id) {
  const std::optional<std::string> stored = TRY(kv_get(store, resume_key(mailbox_id)));
  if (!stored) return std::uint32_t{1};
  std::uint32_t next = 0;
  const char* end = stored->data() + stored->size();
  const auto [at, ec] = std::from_chars(stored->data(), end, next);
  if (ec != std::errc{} || at != end || next == 0) return std::uint32_t{1};
  return next;
}

StoreResult<void> save_withheld_resume(MailStore& store, std::string_view mailbox_id, std::uint32_t next) {
  if (next <= 1) return kv_delete(store, resume_key(mailbox_id));
  return kv_put(store, resume_key(mailbox_id), std::to_string(next));
}

StoreResult<std::uint64_t> withheld_uid_count(MailStore& store, std::string_view mailbox_id) {
  auto conn = store.read();
  auto st = TRY(conn->cached(
      "SELECT COALESCE(SUM(last_uid - first_uid + 1), 0) FROM withheld_ranges WHERE mailbox_id = ?1"));
  st.bind(1, mailbox_id);
  TRY(st.step());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(TRY(st.get_int64(0)), 0));
}

StoreResult<std::vector<std::string>> mailboxes_with_withheld(MailStore& store, std::string_view account_id) {
  auto conn = store.read();
  auto st = TRY(conn->cached(
      "SELECT DISTINCT w.mailbox_id FROM withheld_ranges w JOIN mailboxes m ON m.id = w.mailbox_id\n"
      "WHERE m.account_id = ?1 ORDER BY w.mailbox_id"));
  st.bind(1, account_id);
  std::vector<std::string> out;
  while (TRY(st.step())) out.push_back(TRY(st.get_text(0)));
  return out;
}

}  // namespace tevra
