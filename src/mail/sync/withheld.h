#pragma once
// Messages a server keeps back cost only themselves: a header fetch that leaves some
// unanswered still succeeds, the sync moves past them, and they are kept per folder
// (withheld_store.h) and asked for again until they come or the server no longer
// lists them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/session/imap_session.h"
#include "mail/sync/imap_folders.h"
#include "mail/sync/sync_types.h"
#include "mail/sync/uid_ranges.h"
#include "mail/sync/withheld_store.h"

namespace tevra {

// After a fetch into `folder`: notes `withheld` (as new mail at or above `new_from`) and
// drops those the folder now holds. Newly withheld UIDs, and withheld ones that came at
// last, are told in one "[mail]" line each; nothing is said of those still kept back.
[[nodiscard]] StoreResult<WithheldNote> record_withheld(const SyncContext& context, const SyncFolder& folder,
                                                        const std::vector<std::uint32_t>& withheld,
                                                        std::uint32_t new_from);

// The line of a note, empty when there is nothing to tell: "<account>: <path>: no answer
// to the header fetch of UID 100, asked twice; asked for again later (1 withheld)".
[[nodiscard]] std::string withheld_line(const std::string& account_id, const std::string& path,
                                        const WithheldNote& note);

// How many withheld UIDs one piece of the retry asks for: a piece costs one UID SEARCH and a few
// header fetches, so it holds the session a moment however many UIDs are withheld, and what it
// holds in memory (its search answer and what it stored) stays bounded.
inline constexpr std::uint64_t kWithheldRetryPiece = 1000;

// What one piece of the retry did.
struct WithheldRetry {
  std::uint64_t asked = 0;      // withheld UIDs searched for
  std::uint64_t answered = 0;   // came at last and were stored
  std::uint64_t forgotten = 0;  // no longer listed by the server
  std::uint64_t held = 0;       // still withheld in the folder afterwards
  bool walk_done = true;        // the piece reached the folder's last withheld UID
};

// Asks once more for one piece of the folder's withheld messages, under its claim: from where the
// last piece stopped (load_withheld_resume), the next kWithheldRetryPiece withheld UIDs in
// ascending order; SELECT, a UID SEARCH of them within the history window (those it no longer
// lists are forgotten) and a header fetch of the rest. What comes is stored with its events, rule
// actions and repaired operations, as by a sync pass; what is still kept back fails nothing. When
// the piece answers (or forgets) the last withheld UID that could be a moved message's copy
// (placeholders.h) and the folder's UIDNEXT is the one its last pass saw, the placeholders that
// pass kept for it and that have no copy now are dropped, with the threads' events. The
// place after the piece is saved, so the next call goes on from there, and starts over at the
// first UID once a walk has reached the last. A folder without withheld UIDs from that place on
// sends nothing; one whose UIDVALIDITY changed is left to its next sync pass, whose reset clears
// them. The walk passes over the UIDs of header fetches that ended a session (header_breaks.h):
// with `set`, one such set is asked for instead, apart (apart_fetches: in halves while it is being
// narrowed down), and the walk's place is left as it is; a fetch of it that ends the session narrows
// the set and fails the retry, once what came before it is stored and told.
boost::asio::awaitable<SyncResult<WithheldRetry>> retry_withheld(ImapSession& session, const SyncContext& context,
                                                                const std::vector<SyncFolder>& folders,
                                                                const SyncFolder& folder,
                                                                std::optional<UidRanges> set = std::nullopt);

}  // namespace tevra
