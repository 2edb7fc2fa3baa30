#pragma once
// How a phase that goes over the account's folders takes one folder's outcome: a command the server
// refused for that folder costs the folder alone (recorded, told in one line, tried again after its
// delay), and only what broke the connection ends the session.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "mail/accounts/account_records.h"
#include "mail/actor/running_account.h"
#include "mail/host/host_state.h"
#include "mail/sync/counts.h"
#include "mail/sync/imap_folders.h"
#include "mail/sync/sync_types.h"

namespace tevra {

// Whether the folder's turn has come: no refusal waits out its delay, or the user opened it since.
[[nodiscard]] bool folder_ready(const AccountContext& context, const SyncFolder& folder, std::int64_t now);

// Whether the folder shows something new (a fault or its end) once the page reads the folders again.
enum class FolderShown : std::uint8_t { same, changed };

// The folder's work went well: a refusal it carried is forgotten.
FolderShown folder_worked(const AccountContext& context, const SyncFolder& folder);

// The folder's work failed with `error`. A failure of the folder alone is recorded with its delay and
// told in one "[mail]" line, and answers none: the phase goes on with the next folder. Any other
// failure is answered for the phase to end on.
[[nodiscard]] std::optional<SyncError> folder_failed(const AccountContext& context, const SyncFolder& folder,
                                                     const SyncError& error, const FolderRetryDelays& delays,
                                                     FolderShown* shown = nullptr);

// The folder's work ended the session with `error`. The second session in a row to end there sets
// the folder aside with the error's words, as a refusal does (told in one "[mail]" line); the
// session still ends, since its stream can't be trusted.
void folder_broke_session(const AccountContext& context, const SyncFolder& folder, const SyncErrorImap& error,
                          const FolderRetryDelays& delays, FolderShown* shown = nullptr);

// The server's folder list is `listed`: a folder that left it takes its fault along. True when one
// had a fault.
bool forget_unlisted_folders(const AccountContext& context, const std::vector<SyncFolder>& listed);

// Whether the folder carries a fault of a command other than STATUS: a STATUS answer does not show
// that command works again, so such a folder is synced whole when its turn comes.
[[nodiscard]] bool folder_refused_other_than_status(const AccountContext& context, const std::string& mailbox_id);

// What a pass on another connection (the watcher's) calls when the folder synced well: its fault
// ends, and the page is told.
[[nodiscard]] std::function<void(const SyncFolder&)> folder_worked_notice(const AccountContext& context);

// The outcome of one folder's work: none when the phase goes on.
template <class T>
[[nodiscard]] std::optional<SyncError> settle_folder(const AccountContext& context, const SyncFolder& folder,
                                                     const SyncResult<T>& outcome, const FolderRetryDelays& delays,
                                                     FolderShown* shown = nullptr) {
  if (outcome) {
    const FolderShown s = folder_worked(context, folder);
    if (shown && s == FolderShown::changed) *shown = s;
    return std::nullopt;
  }
  return folder_failed(context, folder, outcome.error(), delays, shown);
}

// The words of each folder the server refuses, laid over the account's folder list (the running
// account holds them; none while it is not running).
void show_folder_faults(MailHostState& host, std::string_view account_id, std::vector<MailboxView>& views);
// An account with a refused folder does not hold its whole history, whatever its folders' rows say:
// that folder's history was never fetched.
void show_history_gaps(MailHostState& host, std::vector<AccountView>& views);

// The account is announced idle again, so the page reads its folders and shows what changed. Only
// for the work of an idle account: a sync or backfill under way announces its own end. A backfill
// under way is told with its figure, so the page does not take this for the fetch's end.
void announce_folders_changed(const AccountContext& context);

}  // namespace tevra
