#pragma once
// Messages whose header fetch ends the session. A server that crashes, or drops the connection, as it
// reads one message's file takes every header fetch naming that message down with it: asked for beside
// the others, one such message would keep all of them out, pass after pass. So the UIDs a header fetch
// asked for when it ended a session are kept back as withheld (withheld_store.h) and noted here as one
// set, per folder (in `kv`, so they outlast the session and a restart). The withheld retry asks for a
// set apart from everything else and in halves, so each session a half ends narrows the set down while
// the other half is stored; a UID whose own fetch ended kBreaksAlone sessions is narrowed no further and
// asked for alone at the retry's pace. Every other header fetch passes over the sets' UIDs. One set of
// a folder is narrowed down at a time: another fetch that ends a session meanwhile is left to the
// folder's gate as the folder's break, so a server failing every fetch of a folder has it set aside.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/store/mail_store.h"
#include "mail/sync/uid_ranges.h"

namespace tevra {

// UIDs one header fetch asked for when it ended a session, not narrowed down further yet.
struct BrokenFetch {
  UidRanges uids;
  // Sessions a fetch of exactly these UIDs ended; 0 for what is left of a set whose other part
  // came: still suspect, but never asked for on its own.
  std::uint32_t breaks = 0;
  bool operator==(const BrokenFetch&) const = default;
};
// A folder's sets: disjoint, in the order they were noted.
using HeaderBreaks = std::vector<BrokenFetch>;

// Sessions one UID's own fetch ends before it is narrowed down no further.
inline constexpr std::uint32_t kBreaksAlone = 2;

// The stored form, each set's UIDs and its count: "4:5/1 9/2". None when a text is not one.
[[nodiscard]] std::string header_breaks_text(const HeaderBreaks& sets);
[[nodiscard]] std::optional<HeaderBreaks> parse_header_breaks(std::string_view text);

// The UIDs of every set.
[[nodiscard]] UidRanges broken_uids(const HeaderBreaks& sets);
// Whether the set is still being narrowed down: more than one UID, or one whose own fetch has ended
// fewer than kBreaksAlone sessions.
[[nodiscard]] bool narrowing(const BrokenFetch& set);

// The fetches that ask for the sets' UIDs among `uids`, each UID in the order `uids` gives them: a set
// being narrowed down in its two halves, any other alone, one fetch each. Sets that broke fewer
// sessions come first, so one that keeps ending them never keeps the others from being asked.
[[nodiscard]] std::vector<std::vector<std::uint32_t>> apart_fetches(const HeaderBreaks& sets,
                                                                    const std::vector<std::uint32_t>& uids);

// A fetch of `asked` ended the session: they are one set from now on, with one more break when they
// were one already, else with one. The rest of a set they were cut from is let go: the break that set
// stood for is theirs.
[[nodiscard]] HeaderBreaks after_break(HeaderBreaks sets, const std::vector<std::uint32_t>& asked);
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
// The account's mailboxes with a set still being narrowed down, by id.
[[nodiscard]] StoreResult<std::vector<std::string>> mailboxes_narrowing(MailStore& store,
                                                                        std::string_view account_id);

// What noting a break changed.
struct BreakNote {
  std::string path;      // the folder's, for the line
  BrokenFetch set;       // the set the UIDs asked are now
  UidRanges kept_back;   // withheld now and not before
  std::uint64_t held = 0;  // withheld in the folder after the note
};
// A header fetch of `asked` ended the session: the folder's sets narrowed (after_break), and the UIDs
// asked kept back as withheld (as new mail at or above `new_from`), so no other fetch asks for them;
// told in one line (header_break_line).
[[nodiscard]] StoreResult<BreakNote> note_header_break(MailStore& store, std::string_view account_id,
                                                       std::string_view mailbox_id,
                                                       const std::vector<std::uint32_t>& asked,
                                                       std::uint32_t new_from);
// Its "[mail]" line: "<account>: INBOX: the header fetch of UID 4:5 ended the session; kept back, and
// asked for again apart, in halves (2 withheld)"; empty for a UID that stopped being narrowed down
// before, whose breaks at the retry's pace are told as the session's end alone.
[[nodiscard]] std::string header_break_line(std::string_view account_id, const BreakNote& note);

}  // namespace tevra
