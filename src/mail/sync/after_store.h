#pragma once
// What a sync pass and the retry of withheld messages do around storing what they fetched,
// in one place so the two cannot drift apart: the mailboxes a header goes to, then the
// waiting operations, the system operations and the events.
#include <optional>
#include <string>
#include <vector>

#include "mail/sync/imap_folders.h"
#include "mail/sync/store_headers.h"
#include "mail/sync/sync_types.h"

namespace tevra {

// The synced mailbox; with a label map (Gmail's All Mail), All Mail and the folders of
// the message's labels.
[[nodiscard]] MailboxChooser header_chooser(const std::optional<GmailLabelMap>& label_map, const std::string& mailbox_id);

// Once the fetched headers are stored: waiting operations resolved against the new rows
// (when threads were touched or the folder was reset), the system operations new mail calls
// for (rules, muted threads), then the events of `folder` and `label_folders`. When only the
// withheld messages changed, the counts alone go out, so the page reads their number again.
[[nodiscard]] StoreResult<void> after_store(const SyncContext& context, const SyncFolder& folder,
                                            const std::vector<SyncFolder>& label_folders, SyncChanges& changes);

}  // namespace tevra
