#pragma once
// The window search, and the cursor record the sync keeps per mailbox (a folder is opened
// through its door, folder_door.h). The cursor is stored by the mail database; here it is a plain
// record (columns uidvalidity, uidnext, highestmodseq, floor_uid, backfill_state
// of the `mailboxes` row).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/session/folder_door.h"
#include "mail/session/imap_session.h"
#include "util/result.h"

namespace tevra {

struct MailboxCursor {
  std::optional<std::int64_t> uidvalidity, uidnext, highestmodseq, floor_uid;
  std::optional<std::string> backfill_state;  // "pending", "done" or none
};

// The window search of the folder its SELECT counted `exists` messages in. Without a window it asks
// for every message, so an answer listing none while the folder holds some (its count, followed
// through the EXISTS and EXPUNGE answers that come with the search, never reaching 0) contradicts
// the server's own count: it fails as an answer that could not be read, and no stored message is
// taken for gone on it. An empty answer to a search with a date is for confirm_empty_window.
boost::asio::awaitable<imap::ImapResult<std::vector<std::uint32_t>>> search_since_for_sync(
    ImapSession& session, std::optional<std::int64_t> since_ms, std::uint32_t exists);

// An empty answer to the window search since `since_ms`, weighed against `held` (ascending): UIDs
// the store holds of messages surely within that window. A server that still has any of them
// contradicts the empty answer, which then fails as one that could not be read, so nothing stored
// is taken for gone on it. One UID FETCH (UID) of `held`, nothing when it is empty; the caller
// bounds its size.
boost::asio::awaitable<imap::ImapResult<void>> confirm_empty_window(ImapSession& session, std::int64_t since_ms,
                                                                    const std::vector<std::uint32_t>& held);

// The UIDs of the selected folder from `lower` on, ascending, from one UID FETCH lower:* (UID): a
// pass's new mail when the window's search can't be had (a FETCH, since a server whose searches fail
// answers it still). A server answers "n:*" with its last message even below n: that one is left out.
boost::asio::awaitable<imap::ImapResult<std::vector<std::uint32_t>>> list_uids_from(ImapSession& session,
                                                                                    std::uint32_t lower);

// Runs a UID SEARCH command and reads the UIDs it answered, as SEARCH or as
// ESEARCH (ALL sets expanded, at most imap::kMaxSearchNumbers), ascending and
// without repeats. Without an answer of its own the search fails ("no SEARCH
// answer"): only the server's own empty answer reads as none.
boost::asio::awaitable<imap::ImapResult<std::vector<std::uint32_t>>> uid_search(ImapSession& session,
                                                                                imap::Command search);

// UID SEARCH SINCE <date> (or ALL without a window); UIDs ascending, no repeats.
boost::asio::awaitable<Result<std::vector<std::uint32_t>>> search_since(ImapSession& session,
                                                                         std::optional<std::int64_t> since_ms);

// "07-Mar-2024": the UTC calendar date holding `since_ms`; "01-Jan-1970" when
// the date can't be written.
std::string imap_search_date(std::int64_t since_ms);

// The cursor to store after a pass that saw `select` (what save_mailbox_cursor writes).
MailboxCursor cursor_after_select(const SelectInfo& select, std::optional<std::uint32_t> floor_uid,
                                  bool backfill_pending);
// The stored UIDs are void: the server's UIDVALIDITY differs from the stored one.
bool uidvalidity_changed(const std::optional<MailboxCursor>& stored, const SelectInfo& select);
// The cursor after a reset for a new UIDVALIDITY (every other column cleared).
MailboxCursor cursor_after_reset(std::uint32_t new_uidvalidity);

}  // namespace tevra
