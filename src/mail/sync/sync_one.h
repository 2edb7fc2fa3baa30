#pragma once
// Bringing one folder of an account up to date outside the account-wide pass
// (a changed STATUS, an on-demand request, IDLE), with the account bookkeeping.
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mail/session/imap_session.h"
#include "mail/sync/imap_folders.h"
#include "mail/sync/sync_types.h"

namespace tevra {

// What sync_one_mailbox hands to the reconciliation: the label map only for
// All Mail on a server with X-GM-EXT-1, then with every label folder.
struct LabelScope {
  std::optional<GmailLabelMap> map;
  std::vector<SyncFolder> label_folders;
};
[[nodiscard]] LabelScope label_scope(const std::vector<SyncFolder>& folders, const SyncFolder& mailbox,
                                     const ServerCaps& caps);

// Classifier snapshot, reconciliation, then last_synced_ms and push (the
// session's IDLE) on success only.
boost::asio::awaitable<SyncResult<SyncChanges>> sync_one_mailbox(const SyncContext& context, ImapSession& session,
                                                                const std::vector<SyncFolder>& folders,
                                                                const SyncFolder& mailbox);

}  // namespace tevra
