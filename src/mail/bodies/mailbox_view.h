#pragma once
// The mailbox a body fetch reads from, on a session that may keep it open from an earlier fetch
// or sync. A server answers a FETCH only from what the session has seen of the mailbox (Dovecot
// answers OK with nothing for a message that arrived since), so a message above what the session
// has seen is announced to it first, and a UID without an answer is called gone only after the
// session looked at the mailbox afresh.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/bodies/fetch.h"
#include "mail/session/folder_door.h"
#include "net/imap/client.h"

namespace tevra {

// How recent the session's view of the mailbox is, for the UIDs asked for.
enum class MailboxLook : std::uint8_t {
  Fresh,  // opened or looked at just now: a UID without an answer is not on the server
  Kept,   // kept from before and holding the UIDs as far as the session knows
};

// A folder opened for a fetch: the door's visit, which the fetch's commands report to, and how
// recent the session's view of it is.
struct FetchOpening {
  FolderVisit visit;
  MailboxLook look = MailboxLook::Fresh;
};

// Opens `folder` for fetching `uids` through its door (body work): EXAMINE unless the
// session has it open already. A mailbox kept open is looked at again first (NOOP) when a UID is at
// or above what the session has seen. A failed EXAMINE leaves the session with no mailbox open; a
// folder its gate holds answers at once, with nothing sent. Once it opens, the gate forgets the
// fault a body fetch's open met there.
[[nodiscard]] boost::asio::awaitable<std::expected<FetchOpening, FolderShut>> open_for_fetch(
    BodySession session, FolderRef folder, std::vector<std::uint32_t> uids);

// NOOP: the server reports what arrived and what went since the session last looked, so its view
// then holds every message of `uids` still on the server.
[[nodiscard]] boost::asio::awaitable<imap::ImapResult<void>> look_again(BodySession session,
                                                                       std::vector<std::uint32_t> uids);

// The server answered for `uid`: the session's view holds it and every message before it.
void note_seen(ImapSession& session, std::uint32_t uid);

}  // namespace tevra
