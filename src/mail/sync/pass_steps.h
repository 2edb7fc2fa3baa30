#pragma once
// The steps of a folder's sync pass whose trouble is their own (FolderStep in folder_door.h): the
// window's search of a folder synced before, and the flag fetch. A step the server refuses, or whose
// fault waits out its delay, is passed over and the pass goes on without it, so the user's actions
// and the folder's new mail never wait on it: the new mail is listed by UID instead of by the
// search, and the folder's mod-sequence stays where its flags were last read, so no change is lost.
// A step that ends the session ends the pass, once what the pass has is stored.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/session/imap_session.h"
#include "mail/sync/flag_recheck.h"
#include "mail/sync/imap_folders.h"
#include "mail/sync/imap_select.h"
#include "mail/sync/sync_types.h"

namespace tevra {

// What a pass knows of the folder's messages.
struct PassListing {
  std::vector<std::uint32_t> uids;  // ascending, no repeats
  // The window's search answered: every message of the window is listed, so one held and not
  // listed is gone. Else only the messages from the stored UIDNEXT on are.
  bool whole = false;
};

// The folder's listing for a pass: the window's search (confirmed by check_empty_window when it
// answers none under a window). For a folder synced before (`uidnext_before` its stored UIDNEXT)
// the search is a step: refused or waiting out its fault, the messages from `uidnext_before` on are
// listed by UID instead. A first pass needs the search: its failure is the folder's.
boost::asio::awaitable<SyncResult<PassListing>> list_pass(ImapSession& session, const SyncContext& context,
                                                          const SyncFolder& folder, std::uint32_t exists,
                                                          std::optional<std::uint32_t> uidnext_before);

struct PassFlagStep {
  PassFlags flags;  // the answers read, and the recheck's record to save
  // The folder's flag changes were read up to the mod-sequence its SELECT answered; else it stays
  // at the stored one.
  bool read = false;
  // The step ended the session: the pass stores what it has, then ends on this.
  std::optional<SyncError> broke;
};

// The pass's flags: none asked on a first pass (its headers brought them); else the changes since
// the stored mod-sequence when it differs from the one SELECT answered, or the sweep, then the
// recheck of those remembered (recheck_flags). The step is passed over while its fault waits out
// its delay, and a refusal leaves the flags unread; either way the pass goes on. `held` maps the
// held UIDs to their stored flags. A store failure fails the pass.
boost::asio::awaitable<SyncResult<PassFlagStep>> read_pass_flags(ImapSession& session, const SyncContext& context,
                                                                 const SyncFolder& folder, const MailboxCursor& cursor,
                                                                 const SelectInfo& select, bool initial,
                                                                 const std::map<std::uint32_t, std::uint32_t>& held,
                                                                 std::uint32_t lower);

// The SELECT answer the cursor is saved from: unless the pass read its flags, the stored
// mod-sequence in place of the server's.
[[nodiscard]] SelectInfo cursor_select(const SelectInfo& select, const MailboxCursor& cursor, bool flags_read);

}  // namespace tevra
