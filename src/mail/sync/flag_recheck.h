#pragma once
// Held messages whose flag answer could not be read (FLAGS NIL, MODSEQ (x1), a line over the
// bound). A CONDSTORE folder's mod-sequence moves past them as past any answer, so nothing runs
// the folder again at once on their account; instead they are kept per folder (in `kv`, so they
// outlast a restart) and asked for again, a bounded piece at a time, by the folder's later passes
// and, between passes, at least every kFlagRecheckMs. Each keeps its stored flags until an answer
// for it reads; the folder no longer holding it forgets it.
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
// How long a folder's remembered UIDs wait between two asks when no pass of the folder comes.
inline constexpr std::int64_t kFlagRecheckMs = 60'000;

struct FlagRecheck {
  UidRanges uids;             // held messages whose flags are still to be read
  std::uint32_t next = 1;     // the first UID of the next piece (the walk starts over past the last)
  std::int64_t asked_ms = 0;  // when they were last asked
  bool operator==(const FlagRecheck&) const = default;
};

// The stored form, "<uids> <next> <asked_ms>" ("2,5:7 1 1718000000000"); none when a text is not one.
[[nodiscard]] std::string flag_recheck_text(const FlagRecheck& record);
[[nodiscard]] std::optional<FlagRecheck> parse_flag_recheck(std::string_view text);

// The folder's record; none when it has none. A stored value that can't be read is told in one
// line and read as every UID, asked at once: each held message is asked once more, so no change
// it may have stood for is lost.
[[nodiscard]] StoreResult<std::optional<FlagRecheck>> load_flag_recheck(MailStore& store, std::string_view mailbox_id);
// Writer; a record without UIDs removes the folder's.
[[nodiscard]] StoreResult<void> save_flag_recheck(MailStore& store, std::string_view mailbox_id,
                                                  const FlagRecheck& record);
// The records of the account's mailboxes, by mailbox id (read as load_flag_recheck reads them).
[[nodiscard]] StoreResult<std::map<std::string, FlagRecheck>> flag_rechecks_of(MailStore& store,
                                                                               std::string_view account_id);

// Whether the record's UIDs wait for an ask at `now`, `every` ms after the last.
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
// UID FETCH. Those read leave the record, and so do those no longer held. A FETCH the server
// refuses fails the folder (folder_command_error).
boost::asio::awaitable<SyncResult<PassFlags>> recheck_flags(ImapSession& session, MailStore& store,
                                                           const SyncFolder& folder,
                                                           const std::map<std::uint32_t, std::uint32_t>& held,
                                                           std::uint32_t lower, FlagFetch fetched, std::int64_t now);

// Between passes: once the folder's remembered UIDs are due (`every` ms after the last ask), SELECT
// and one piece asked again, under the folder's claim. True when an answer read with flags other
// than those stored (or the folder's UIDVALIDITY changed), so the caller runs a pass of the folder,
// which takes it in; one that reads and matches is let go here, and the rest only move the record
// on. Sends nothing when none is due. A command the server refuses fails the folder
// (folder_command_error).
boost::asio::awaitable<SyncResult<bool>> probe_flag_recheck(ImapSession& session, MailStore& store,
                                                           const SyncFolder& folder, std::int64_t now,
                                                           std::int64_t every = kFlagRecheckMs);

}  // namespace tevra
