#pragma once
// The database side of a mailbox's sync cursor and of forgetting server UIDs:
// the `mailboxes` cursor columns, membership removal and orphan clean-up.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mail/store/mail_store.h"
#include "mail/sync/imap_select.h"

namespace tevra {

// Reader. None when no mailbox row has that id.
[[nodiscard]] StoreResult<std::optional<MailboxCursor>> load_mailbox_cursor(MailStore& store,
                                                                           std::string_view mailbox_id);
// Writer. A missing row updates nothing and is no error. `window_depth_days` is the history depth
// the pass's window was computed from: a folder is marked done only while the account's depth is no
// wider, so a pass of a task a wider depth is replacing never marks the wider window held.
[[nodiscard]] StoreResult<void> save_mailbox_cursor(MailStore& store, std::string_view mailbox_id,
                                                    const SelectInfo& select, std::optional<std::uint32_t> floor_uid,
                                                    bool backfill_pending,
                                                    std::optional<std::int64_t> window_depth_days);
// Inside the caller's transaction: the account's history window grew, so a folder that held all of
// the old window holds only part of the new one. Its done mark goes back to pending until its next
// sync pass (which compares its floor with the new window) or its backfill says otherwise; a folder
// never synced keeps no mark.
[[nodiscard]] StoreResult<void> reopen_backfill(sqlite::Connection& conn, std::string_view account_id);
// Writer, one transaction: the mailbox loses every membership and every UID kept
// as withheld, messages no other mailbox holds are settled as below, the cursor
// restarts at the new UIDVALIDITY.
[[nodiscard]] StoreResult<void> reset_mailbox(MailStore& store, std::string_view mailbox_id,
                                              std::uint32_t new_uidvalidity);
// Writer, one transaction: a folder gone from the server. Its memberships, list rows and row go;
// messages no other mailbox holds are settled as below; the threads it touched are recomputed
// (a thread left with nothing shown loses its rows).
[[nodiscard]] StoreResult<void> drop_mailbox(MailStore& store, std::string_view mailbox_id);
// Writer, one transaction: drops the memberships of these UIDs (unknown ones skipped); messages
// no other mailbox holds are settled as below.
[[nodiscard]] StoreResult<void> forget_uids(MailStore& store, std::string_view mailbox_id,
                                            const std::vector<std::uint32_t>& uids);
// Inside the caller's transaction: deletes the message and its index row when
// no mailbox holds it any more.
[[nodiscard]] StoreResult<void> delete_orphan_message(sqlite::Connection& conn, std::int64_t message_id);
// Inside the caller's transaction, for each of `message_ids` that no mailbox holds any more: while
// the undo image of an operation not yet done (waiting, running or failed) files it in a mailbox
// the store has, other than `emptied`, it stays, flagged deleted so that no list, search or reader
// shows it, for that operation's discard or undo to put back; else it leaves the store and the
// full-text index. The caller rebuilds the threads' views.
[[nodiscard]] StoreResult<void> settle_orphan_messages(sqlite::Connection& conn,
                                                       const std::vector<std::int64_t>& message_ids,
                                                       std::optional<std::string_view> emptied = std::nullopt);
// Writer. An absent `push` keeps the stored value.
[[nodiscard]] StoreResult<void> save_last_synced(MailStore& store, std::string_view account_id,
                                                 std::int64_t last_synced_ms, std::optional<bool> push);

}  // namespace tevra
