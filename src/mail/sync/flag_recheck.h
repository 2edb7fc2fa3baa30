#pragma once
// Held messages whose flag answer could not be read (FLAGS NIL, MODSEQ (x1), a line over the
// bound). A CONDSTORE folder's mod-sequence moves past them as past any answer, so nothing runs
// the folder again at once on their account; instead they are kept per folder (in `kv`, so they
// outlast a restart) and asked for again, a bounded piece at a time, by the folder's later passes
// and, between passes, kFlagRecheckMs after the last ask, a wait that doubles with each ask that
// reads none of them (up to kFlagRecheckLongestMs), so an answer that stays unreadable costs a
// command an hour, not a minute. Each keeps its stored flags until an answer for it reads; the
// folder no longer holding it forgets it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/session/imap_session.h"
#include "mail/store/mail_store.h"
#include "mail/sync/flags.h"
#include "mail/sync/imap_folders.h"
#include "mail/sync/sync_types.h"
#include "mail/sync/uid_ranges.h"

namespace tevra {

// UIDs one piece asks for: its set stays one short command line.
inline constexpr std::size_t kFlagRecheckPiece = 500;
// How long a folder's remembered UIDs wait between two asks when no pass of the folder comes, at
// first; each ask that reads none of those it asked doubles it, up to the longest.
inline constexpr std::int64_t kFlagRecheckMs = 60'000;
inline constexpr std::int64_t kFlagRecheckLongestMs = 3'600'000;
// Misses counted at most: past it the wait is at the longest for any first wait of a minute or more.
inline constexpr std::uint32_t kFlagRecheckMostMisses = 32;

struct FlagRecheck {
  UidRanges uids;             // held messages whose flags are still to be read
  std::uint32_t next = 1;     // the first UID of the next piece (the walk starts over past the last)
  std::int64_t asked_ms = 0;  // when they were last asked
  std::uint32_t misses = 0;   // asks in a row that read none of those asked: the pace of the next
  bool operator==(const FlagRecheck&) const = default;
};

// The stored form, "<uids> <next> <asked_ms>[ <misses>]" ("2,5:7 1 1718000000000 3"; no count at
// the first pace, so a record written before the pace was kept reads as at the first); none when a
// text is not one.
[[nodiscard]] std::string flag_recheck_text(const FlagRecheck& record);
[[nodiscard]] std::optional<FlagRecheck> parse_flag_recheck(std::string_view text);

// The folder's record; none when it has none. A stored value that can't be read is told in one
// line and forgotten (its row deleted): asking for every UID on its account would cost far more
// than the flags it stood for, which keep their stored values until the folder's changes bring
// them.
[[nodiscard]] StoreResult<std::optional<FlagRecheck>> load_flag_recheck(MailStore& store, std::string_view mailbox_id);
// Writer; a record without UIDs removes the folder's.
[[nodiscard]] StoreResult<void> save_flag_recheck(MailStore& store, std::string_view mailbox_id,
                                                  const FlagRecheck& record);
// The records of the account's mailboxes, by mailbox id (read as load_flag_recheck reads them).
[[nodiscard]] StoreResult<std::map<std::string, FlagRecheck>> flag_rechecks_of(MailStore& store,
                                                                               std::string_view account_id);

// How long after the last ask the record's UIDs are asked again: `every` ms doubled for each miss,
// at most kFlagRecheckLongestMs (or `every`, when longer).
[[nodiscard]] std::int64_t flag_recheck_wait(const FlagRecheck& record, std::int64_t every = kFlagRecheckMs);
// Whether the record's UIDs wait for an ask at `now`, its wait after the last.
[[nodiscard]] bool flag_recheck_due(const FlagRecheck& record, std::int64_t now, std::int64_t every = kFlagRecheckMs);

struct RecheckPiece {
  std::vector<std::uint32_t> uids;  // ascending
  std::uint32_t next = 1;           // where the piece after it starts
};
// Up to `max` UIDs of `from`, from the first at or above `next` (from the start when none is);
// the piece after it goes on past them, or starts over once they reach the end.
[[nodiscard]] RecheckPiece recheck_piece(const UidRanges& from, std::uint32_t next,
                                         std::size_t max = kFlagRecheckPiece);

// What a pass takes in after its own flag fetch.
struct PassFlags {
  std::vector<FetchedFlags> answers;   // every flag answer that read, the pass's own first
  std::optional<FlagRecheck> record;   // to save once the answers are written; none: left as it is
};

// A pass's flags from `fetched` (its own fetch from `lower` on; empty when it sent none) and the
// folder's remembered UIDs. The held messages (`held`, UIDs to stored flags) `fetched` could not
// read join them (every held one from `lower` on that it did not read, when an answer could not be
// tied to a UID); of those remembered before and not just asked, one piece is asked with one
// UID FETCH. Those read leave the record, and so do those no longer held; an answer the piece's
// fetch brings for a UID it did not ask is a flag update like any other, and lets none go. A piece
// none of whose UIDs read counts a miss; one that reads, or a message newly unreadable, brings the
// pace back to the first. A FETCH the server refuses fails the folder (folder_command_error).
boost::asio::awaitable<SyncResult<PassFlags>> recheck_flags(ImapSession& session, MailStore& store,
                                                           const SyncFolder& folder,
                                                           const std::map<std::uint32_t, std::uint32_t>& held,
                                                           std::uint32_t lower, FlagFetch fetched, std::int64_t now);

// Between passes: once the folder's remembered UIDs are due (`every` ms after the last ask), SELECT
// and one piece asked again, under the folder's claim. True when an answer read with flags other
// than those stored (or the folder's UIDVALIDITY changed), so the caller runs a pass of the folder,
// which takes it in; one that reads and matches is let go here, and the rest only move the record
// on (a piece none of whose held UIDs read counts a miss, so the next ask waits twice as long).
// Sends nothing when none is due, or while the folder's flag fetch waits out its own fault (failing
// with the gate's words). A command the server refuses fails the folder (folder_command_error); the
// fetch's own failure is the flag fetch's (FolderStep).
boost::asio::awaitable<SyncResult<bool>> probe_flag_recheck(ImapSession& session, MailStore& store,
                                                           const SyncFolder& folder, std::int64_t now,
                                                           std::int64_t every = kFlagRecheckMs);

}  // namespace tevra
