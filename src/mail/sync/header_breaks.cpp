/*
 * Records, per folder, which UIDs a header fetch was asking for when it ended a session, and works
 * out how to ask for them again. The sets live as one text value per mailbox in kv, so a change
 * loads the whole record, alters it in memory and writes it back whole. after_break and
 * without_uids do the altering and touch no store, while the load, save and prune functions do the
 * reading and writing. note_header_break ties them together: it withholds the UIDs, folds them
 * into the sets, prunes what is no longer withheld, then reads the result back for the log line.
 */
#include "mail/sync/header_breaks.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "mail/store/kv.h"
#include "mail/sync/withheld_store.h"
#include "util/log.h"

namespace tevra {

namespace {

std::string breaks_key(std::string_view mailbox_id) {
  return std::string(kv_keys::kHeaderBreaks) + std::string(mailbox_id);
}

// Taking b out of a changes a only when they share a UID: 4:6 minus 6:9 leaves 4:5, so those
// overlap, while 4:5 minus 6:9 stays 4:5.
bool overlaps(const UidRanges& a, const UidRanges& b) { return ranges_minus(a, b) != a; }

// Runs of disjoint sets as one set of runs: sorted, touching runs joined.
UidRanges joined(UidRanges runs) {
  std::sort(runs.begin(), runs.end(), [](const UidRange& a, const UidRange& b) { return a.first < b.first; });
  UidRanges out;
  for (const UidRange& r : runs) {
    // Runs 4:5 and 6:9 join to 4:9, since 5 + 1 >= 6; max keeps the longer end when a run lies
    // inside the one before it. The sum is taken in 64 bits because a run ending at 4294967295
    // would wrap to 0 in 32 bits and not be joined.
    if (!out.empty() && std::uint64_t{out.back().last} + 1 >= r.first) out.back().last = std::max(out.back().last, r.last);
    else out.push_back(r);
  }
  return out;
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use, so the end check is what refuses "12x".
  // Overflow comes back in ec, and a negative value is refused for the signed type.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}
std::optional<std::uint32_t> parse_count(std::string_view text) { return parse_number<std::uint32_t>(text); }
std::optional<std::int64_t> parse_time(std::string_view text) { return parse_number<std::int64_t>(text); }

// A stored value that can't be read is forgotten: its UIDs stay withheld, and the retry's walk asks
// for them with the others, which at worst ends a session that narrows them down again.
StoreResult<HeaderBreaks> read_stored(MailStore& store, std::string_view mailbox_id, const std::string& value) {
  if (auto sets = parse_header_breaks(value)) return std::move(*sets);
  // A failed removal is only logged: the caller still gets empty sets and goes on, and the value
  // is met again at the next load.
  if (auto deleted = kv_delete(store, breaks_key(mailbox_id)); !deleted)
    log_line("mail", std::string(mailbox_id) + ": an unreadable record of header fetches that ended a session "
                                               "could not be removed: " + deleted.error().text());
  log_line("mail", std::string(mailbox_id) +
                       ": the header fetches that ended a session could not be read back; forgotten");
  return HeaderBreaks{};
}

StoreResult<std::string> folder_path(MailStore& store, std::string_view mailbox_id) {
  auto conn = store.read();
  auto st = TRY(conn->cached("SELECT path FROM mailboxes WHERE id = ?1"));
  st.bind(1, mailbox_id);
  // With no row for the mailbox its id stands in for the path, so the log line still names the
  // folder.
  if (!TRY(st.step())) return std::string(mailbox_id);
  return TRY(st.get_text(0));
}

}  // namespace

std::string header_breaks_text(const HeaderBreaks& sets) {
  std::string out;
  for (const BrokenFetch& s : sets) {
    if (!out.empty()) out += ' ';
    out += uid_ranges_text(s.uids) + "/" + std::to_string(s.breaks);
    // A time of 0 is left out, and parse_header_breaks reads a missing time as 0, so the text
    // reads back to the same sets.
    if (s.ended_ms != 0) out += "@" + std::to_string(s.ended_ms);
  }
  return out;
}

std::optional<HeaderBreaks> parse_header_breaks(std::string_view text) {
  HeaderBreaks out;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view item = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    if (space != std::string_view::npos && text.empty()) return std::nullopt;  // a trailing space
    const std::size_t slash = item.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view count = item.substr(slash + 1);
    // Stays 0 for an item without "@"; a time that is there but can't be parsed turns it to none,
    // which refuses the text below.
    std::optional<std::int64_t> ended = 0;
    if (const std::size_t at = count.find('@'); at != std::string_view::npos) {
      ended = parse_time(count.substr(at + 1));
      count = count.substr(0, at);
    }
    auto uids = parse_uid_ranges(item.substr(0, slash));
    auto breaks = parse_count(count);
    // One bad item refuses the whole text, so no caller works from part of a record.
    if (!uids || uids->empty() || !breaks || !ended) return std::nullopt;
    out.push_back({std::move(*uids), *breaks, *ended});
  }
  // The sets are disjoint: their runs, sorted once, never touch one another's.
  std::vector<std::pair<UidRange, std::size_t>> runs;
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const UidRange& r : out[i].uids) runs.emplace_back(r, i);
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.first.first < b.first.first; });
  // Two sets may be adjacent, as 4:5 and 6:7 are once halves have been split off, but may not
  // share a UID: 4:6 in one and 6:9 in another fail here, since 6 <= 6.
  for (std::size_t i = 1; i < runs.size(); ++i)
    if (runs[i].second != runs[i - 1].second && runs[i].first.first <= runs[i - 1].first.last) return std::nullopt;
  return out;
}

UidRanges broken_uids(const HeaderBreaks& sets) {
  UidRanges all;
  for (const BrokenFetch& s : sets) all.insert(all.end(), s.uids.begin(), s.uids.end());
  // The sets come in the order they were noted, not by UID, so their runs are sorted and joined
  // first: 8:9 and 4:7 give 4:9.
  return joined(std::move(all));
}

bool narrowing(const BrokenFetch& set) { return uid_count(set.uids) > 1; }

std::int64_t broken_fetch_due_ms(const BrokenFetch& set, const MessagePace& pace) {
  return narrowing(set) ? set.ended_ms : message_retry_due_ms(set.breaks, set.ended_ms, pace);
}

std::vector<std::vector<std::uint32_t>> apart_fetches(const HeaderBreaks& sets, const std::vector<std::uint32_t>& uids) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const BrokenFetch* s = sets.data(); s != sets.data() + sets.size(); ++s) {
    std::vector<std::uint32_t> members;
    // Only the set's UIDs that the caller passed are asked for, so a set may yield fewer than it
    // holds, or no fetch at all.
    for (const std::uint32_t uid : uids)
      if (ranges_contain(s->uids, uid)) members.push_back(uid);
    if (members.empty()) continue;
    if (members.size() == 1 || !narrowing(*s)) {
      out.push_back(std::move(members));
      continue;
    }
    // Rounded up, so five members split into three and two. At least two members get here, so
    // neither half is empty.
    const auto half = static_cast<std::ptrdiff_t>((members.size() + 1) / 2);
    out.emplace_back(members.begin(), members.begin() + half);
    out.emplace_back(members.begin() + half, members.end());
  }
  return out;
}

HeaderBreaks after_break(HeaderBreaks sets, const std::vector<std::uint32_t>& asked, std::int64_t ended) {
  const UidRanges uids = uid_ranges_of(asked);
  if (uids.empty()) return sets;
  BrokenFetch now{uids, 1, ended};
  std::optional<std::size_t> at;
  HeaderBreaks out;
  for (BrokenFetch& s : sets) {
    // Only an exact match carries the count on. After a set 4:7 with one break, a fetch of 4:5
    // that ends a session starts again at 1.
    if (s.uids == uids) now.breaks = s.breaks + 1;
    if (!overlaps(s.uids, uids)) {
      out.push_back(std::move(s));
      continue;
    }
    // The new set takes the place of the first one it overlaps, which keeps the noted order; with
    // no overlap it goes to the end.
    if (!at) at = out.size();
  }
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at.value_or(out.size())), std::move(now));
  return out;
}

HeaderBreaks without_uids(HeaderBreaks sets, const UidRanges& uids) {
  HeaderBreaks out;
  for (BrokenFetch& s : sets) {
    UidRanges left = ranges_minus(s.uids, uids);
    if (left.empty()) continue;
    // A set that lost a UID starts over at 0 but keeps its time: 4:5 with two breaks, once 4 is
    // taken out, becomes 5 with none. If 5 then ends a session alone, after_break counts that as
    // its first. Untouched sets keep their count.
    if (left != s.uids) s = {std::move(left), 0, s.ended_ms};
    out.push_back(std::move(s));
  }
  return out;
}

StoreResult<HeaderBreaks> load_header_breaks(MailStore& store, std::string_view mailbox_id) {
  const std::optional<std::string> stored = TRY(kv_get(store, breaks_key(mailbox_id)));
  if (!stored) return HeaderBreaks{};
  return read_stored(store, mailbox_id, *stored);
}

StoreResult<void> save_header_breaks(MailStore& store, std::string_view mailbox_id, const HeaderBreaks& sets) {
  if (sets.empty()) return kv_delete(store, breaks_key(mailbox_id));
  return kv_put(store, breaks_key(mailbox_id), header_breaks_text(sets));
}

StoreResult<void> prune_header_breaks(MailStore& store, std::string_view mailbox_id) {
  const HeaderBreaks sets = TRY(load_header_breaks(store, mailbox_id));
  if (sets.empty()) return {};
  // Only the sets' own runs are read: a folder may keep back many more.
  const UidRanges held = withheld_uids_of(TRY(load_withheld_within(store, mailbox_id, broken_uids(sets))));
  // Sets holding 4:7 in a folder that withholds only 4:5 give 6:7 here, and the set shrinks to
  // 4:5.
  const UidRanges gone = ranges_minus(broken_uids(sets), held);
  if (gone.empty()) return {};
  return save_header_breaks(store, mailbox_id, without_uids(sets, gone));
}

StoreResult<std::vector<std::pair<std::string, HeaderBreaks>>> account_header_breaks(MailStore& store,
                                                                                    std::string_view account_id) {
  // Mailbox ids start with the account id and "|". The separator keeps the scan for account "a"
  // from matching the folders of account "ab".
  const std::string prefix = std::string(kv_keys::kHeaderBreaks) + std::string(account_id) + "|";
  std::vector<std::pair<std::string, HeaderBreaks>> out;
  for (const auto& [rest, value] : TRY(kv_prefix_scan(store, prefix))) {
    std::string mailbox_id = std::string(account_id) + "|" + rest;
    HeaderBreaks sets = TRY(read_stored(store, mailbox_id, value));
    // A record that could not be read comes back as empty sets, so its folder is left out.
    if (!sets.empty()) out.emplace_back(std::move(mailbox_id), std::move(sets));
  }
  return out;
}

StoreResult<BreakNote> note_header_break(MailStore& store, std::string_view account_id, std::string_view mailbox_id,
                                         const std::vector<std::uint32_t>& asked, std::uint32_t new_from,
                                         std::int64_t now, bool refused) {
  // Kept back first: were the sets written and this not, a message in them would be asked for by no one.
  const WithheldNote withheld = TRY(note_withheld(store, mailbox_id, asked, new_from));
  TRY(save_header_breaks(store, mailbox_id, after_break(TRY(load_header_breaks(store, mailbox_id)), asked, now)));
  // One answered before the session ended (and so held already) is suspect no more.
  TRY(prune_header_breaks(store, mailbox_id));
  BreakNote note;
  note.path = TRY(folder_path(store, mailbox_id));
  note.kept_back = withheld.added;
  note.held = withheld.held;
  const UidRanges uids = uid_ranges_of(asked);
  // Read again because pruning may have shrunk the set or removed it. At most one set can overlap
  // the UIDs asked, since after_break dropped the others that did.
  for (const BrokenFetch& s : TRY(load_header_breaks(store, mailbox_id)))
    if (overlaps(s.uids, uids)) note.set = s;
  if (const std::string line = header_break_line(account_id, note, refused); !line.empty()) log_line("mail", line);
  return note;
}

std::string header_break_line(std::string_view account_id, const BreakNote& note, bool refused,
                              const MessagePace& pace) {
  // When pruning left none of the UIDs asked in a set there is nothing to tell, and the empty line
  // keeps note_header_break from logging.
  if (note.set.uids.empty()) return {};
  std::string what;
  if (narrowing(note.set)) {
    what = "kept back, and asked for again apart, in halves";
  } else {
    // Rounded up to whole seconds, so the line never names a wait shorter than the delay: 30001 ms
    // reads as 31 s, 30000 ms as 30 s.
    const std::int64_t wait_s = (message_retry_delay_ms(note.set.breaks, pace) + 999) / 1000;
    what = note.set.breaks > 1
               ? fmt::format("its own fetch has done so {} times; kept back, and asked for again alone in {} s",
                             note.set.breaks, wait_s)
               : fmt::format("kept back, and asked for again alone in {} s", wait_s);
  }
  return fmt::format("{}: {}: the header fetch of UID {} {}; {} ({} withheld)", account_id, note.path,
                     uid_ranges_text(note.set.uids), refused ? "was refused" : "ended the session", what, note.held);
}

}  // namespace tevra
