#pragma once
// Messages whose header fetch ends the session. A server that crashes, or drops the connection, as it
// reads one message's file takes every header fetch naming that message down with it: asked for beside
// the others, one such message would keep all of them out, pass after pass. So the UIDs a header fetch
// asked for when it ended a session are kept back as withheld (withheld_store.h) and noted here as one
// set, per folder (in `kv`, so they outlast the session and a restart). Every other header fetch passes
// over the sets' UIDs. The sets are asked for in the session loop's message turn, after the rest of its
// work: a set of several UIDs in halves, at once, so each session a half ends narrows it down while the
// other half is stored; one UID alone, once the delay its ends have earned has passed (message_pace.h).
// One set of a folder is narrowed down at a time: another fetch that ends a session meanwhile is left
// to the folder's gate as the folder's break, so a server failing every fetch of a folder has it set
// aside.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mail/store/mail_store.h"
#include "mail/sync/message_pace.h"
#include "mail/sync/uid_ranges.h"

namespace tevra {

// UIDs one header fetch asked for when it ended a session, not narrowed down further yet.
struct BrokenFetch {
  UidRanges uids;
  // Sessions a fetch of exactly these UIDs ended; 0 for what is left of a set whose other part
  // came: still suspect, but never asked for on its own.
  std::uint32_t breaks = 0;
  // When the last of those ended (or the set was left so); 0 when not known (a record kept before
  // the time was).
  std::int64_t ended_ms = 0;
  bool operator==(const BrokenFetch&) const = default;
};
// A folder's sets: disjoint, in the order they were noted.
using HeaderBreaks = std::vector<BrokenFetch>;

// The stored form, each set's UIDs, its count and when it last ended a session: "4:5/1@1700000000000
// 9/2@1700000030000" (a record without the time reads as ended at 0). None when a text is not one.
[[nodiscard]] std::string header_breaks_text(const HeaderBreaks& sets);
[[nodiscard]] std::optional<HeaderBreaks> parse_header_breaks(std::string_view text);

// The UIDs of every set.
[[nodiscard]] UidRanges broken_uids(const HeaderBreaks& sets);
// Whether the set is still being narrowed down: more than one UID.
[[nodiscard]] bool narrowing(const BrokenFetch& set);
// When the set is asked for again: one being narrowed down at once (after the session's other work),
// one UID once the delay its own ends have earned has passed.
[[nodiscard]] std::int64_t broken_fetch_due_ms(const BrokenFetch& set, const MessagePace& pace = {});

// The fetches that ask for the sets' UIDs among `uids`, each UID in the order `uids` gives them: a set
// being narrowed down in its two halves, one UID alone, one fetch each, in the sets' order.
[[nodiscard]] std::vector<std::vector<std::uint32_t>> apart_fetches(const HeaderBreaks& sets,
                                                                    const std::vector<std::uint32_t>& uids);

// A fetch of `asked` ended the session at `now`: they are one set from now on, with one more break
// when they were one already, else with one. The rest of a set they were cut from is let go: the
// break that set stood for is theirs.
[[nodiscard]] HeaderBreaks after_break(HeaderBreaks sets, const std::vector<std::uint32_t>& asked,
                                       std::int64_t now);
// `uids` are suspect no more (answered, no longer kept back, or gone): they leave their sets, and
// what is left of a set has never broken a session on its own.
[[nodiscard]] HeaderBreaks without_uids(HeaderBreaks sets, const UidRanges& uids);

// The folder's sets; none noted, none. A stored value that can't be read is told in one line and
// forgotten: its UIDs stay withheld, and the retry asks for them as for any other.
[[nodiscard]] StoreResult<HeaderBreaks> load_header_breaks(MailStore& store, std::string_view mailbox_id);
// Writer; no sets removes the folder's.
[[nodiscard]] StoreResult<void> save_header_breaks(MailStore& store, std::string_view mailbox_id,
                                                   const HeaderBreaks& sets);
// The sets keep only UIDs the folder still withholds: one answered or forgotten since leaves its set.
[[nodiscard]] StoreResult<void> prune_header_breaks(MailStore& store, std::string_view mailbox_id);
// Every folder of the account with sets, by mailbox id, each record read once.
[[nodiscard]] StoreResult<std::vector<std::pair<std::string, HeaderBreaks>>> account_header_breaks(
    MailStore& store, std::string_view account_id);

// What noting a break changed.
struct BreakNote {
  std::string path;      // the folder's, for the line
  BrokenFetch set;       // the set the UIDs asked are now
  UidRanges kept_back;   // withheld now and not before
  std::uint64_t held = 0;  // withheld in the folder after the note
};
// A header fetch of `asked` ended the session at `now` (or, asked apart, was refused: `refused`): the
// folder's sets narrowed (after_break), and the UIDs asked kept back as withheld (as new mail at or
// above `new_from`), so no other fetch asks for them; told in one line (header_break_line).
[[nodiscard]] StoreResult<BreakNote> note_header_break(MailStore& store, std::string_view account_id,
                                                       std::string_view mailbox_id,
                                                       const std::vector<std::uint32_t>& asked,
                                                       std::uint32_t new_from, std::int64_t now,
                                                       bool refused = false);
// Its "[mail]" line: "<account>: INBOX: the header fetch of UID 4:5 ended the session; kept back, and
// asked for again apart, in halves (2 withheld)", or for one UID when it is asked for again.
[[nodiscard]] std::string header_break_line(std::string_view account_id, const BreakNote& note,
                                            bool refused = false, const MessagePace& pace = {});

}  // namespace tevra
