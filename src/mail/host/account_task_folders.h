#pragma once
// The folder refresh of a session loop run: the listed folders written to
// `mailboxes` (stale rows removed) and ordered for syncing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/store/mail_store.h"
#include "mail/sync/imap_folders.h"

namespace tevra {

// The part of the path after the last delimiter (the whole path without one).
[[nodiscard]] std::string mailbox_display_name(std::string_view path, const std::optional<std::string>& delimiter);

// Whether the account is synced the Gmail way: X-GM-EXT-1 and an All Mail folder
// to read the labels from. Without All Mail every folder is synced directly.
[[nodiscard]] bool use_gmail_labels(const std::vector<RoledFolder>& folders, bool gmail_ext);

// Upserts every folder's row (and its thread views' role), deletes the rows of
// folders no longer listed, and answers the sync list in sync order.
[[nodiscard]] StoreResult<std::vector<SyncFolder>> store_folder_list(MailStore& store, const std::string& account_id,
                                                                     const std::vector<RoledFolder>& folders,
                                                                     bool gmail);

// Live folders first; within each group the inbox, then All Mail, then list order.
void sort_sync_folders(std::vector<SyncFolder>& folders);

}  // namespace tevra
