#pragma once
// The one gate of a folder's work. Every driver of it (the first pass, the status phase, the IDLE
// watcher, an open by the user, the backfill, the withheld retry, the account's actions) asks here
// whether the folder is due and reports each outcome here by its kind; only the gate decides what
// an outcome costs. A command the server refused for that folder costs the folder alone (recorded,
// told in one line, tried again after its growing delay); a session the folder's work ended counts
// against that work, and its second end sets the folder aside the same way; what the network did
// is no fault of the folder's; and only what broke the connection ends the session.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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

// Whether the folder's turn has come: no fault waits out its delay.
[[nodiscard]] bool folder_ready(const AccountContext& context, const SyncFolder& folder, std::int64_t now);
// Whether an action may open the folder now: only a fault of its SELECT holds an action, which
// needs nothing else of the folder.
[[nodiscard]] bool folder_open_ready(const AccountContext& context, const std::string& mailbox_id, std::int64_t now);
// The user opened the folder since it was last asked: the sync that open asks for runs at once,
// whatever the folder's delay (once per open).
[[nodiscard]] bool folder_opened_now(const AccountContext& context, const std::string& mailbox_id);
// The words that hold an action back while its folder can't be opened.
[[nodiscard]] std::string folder_held_words(const AccountContext& context, const std::string& mailbox_id);

// Whether the folder shows something new (a fault or its end) once the page reads the folders again.
enum class FolderShown : std::uint8_t { same, changed };

// The folder's `work` went well: the fault it shows over is forgotten.
FolderShown folder_worked(const AccountContext& context, const SyncFolder& folder, FolderWork work);

// Nothing is left for the folder's `work` to do (no message kept back any more, say): a fault it
// met goes without a try.
FolderShown folder_work_gone(const AccountContext& context, const SyncFolder& folder, FolderWork work);

// The folder's `work` failed with `error`. A failure of the folder alone is recorded with its delay
// and told in one "[mail]" line, and answers none: the driver goes on with the next folder. Any
// other failure is answered for the driver to end on; when the folder's command brought it about
// (broken_by_folder), it counts against the folder's work, and the second such end sets the
// folder aside. A session stopped on purpose counts against nothing.
[[nodiscard]] std::optional<SyncError> folder_failed(const AccountContext& context, const SyncFolder& folder,
                                                     FolderWork work, const SyncError& error,
                                                     FolderShown* shown = nullptr);

// The outcome of one folder's work: none when the driver goes on.
template <class T>
[[nodiscard]] std::optional<SyncError> settle_folder(const AccountContext& context, const SyncFolder& folder,
                                                     FolderWork work, const SyncResult<T>& outcome,
                                                     FolderShown* shown = nullptr) {
  if (outcome) {
    const FolderShown s = folder_worked(context, folder, work);
    if (shown && s == FolderShown::changed) *shown = s;
    return std::nullopt;
  }
  return folder_failed(context, folder, work, outcome.error(), shown);
}

// An action's SELECT of the folder failed: counted as the sync's SELECT would be, since it is the
// same command. None of it ends the action's run here; the action waits its own retry.
void folder_open_failed(const AccountContext& context, const std::string& mailbox_id, const std::string& path,
                        const imap::ImapError& error);

// What the status phase does with a folder whose fault's delay has passed: none when it carries no
// fault or one another driver retries (the withheld retry, the backfill); else asks STATUS again
// (a STATUS fault) or syncs the folder whole, since only that shows its other commands work again.
enum class FaultRetry : std::uint8_t { status, sync };
[[nodiscard]] std::optional<FaultRetry> fault_retry(const AccountContext& context, const std::string& mailbox_id,
                                                    std::int64_t now);
// Whether the folder carries a fault at all (due or not).
[[nodiscard]] bool folder_faulted(const AccountContext& context, const std::string& mailbox_id);

// The server's folder list is `listed`: a folder that left it takes its fault along. True when one
// had a fault.
bool forget_unlisted_folders(const AccountContext& context, const std::vector<SyncFolder>& listed);

// Whether a backfill that passed over a folder may be asked for again: no fault waits out its
// delay, so the backfill would reach every folder it left.
[[nodiscard]] bool faults_all_due(const AccountContext& context, std::int64_t now);
// Whether a folder carries a fault that may have kept its history from being fetched (one its sync
// or its backfill met, or any on a folder the backfill passed over): the account does not hold its
// whole history meanwhile.
[[nodiscard]] bool history_faults(const AccountContext& context);

// How the IDLE watcher, on a connection of its own, reaches the gate: whether its folder is due,
// and its pass's outcome (none: it went well), answering whether the watcher may go on with its
// connection. The notice of a change goes to the page.
struct WatchGate {
  std::function<bool(const SyncFolder&)> due;
  std::function<bool(const SyncFolder&, const std::optional<SyncError>&)> settle;
};
[[nodiscard]] WatchGate watch_gate(const AccountContext& context, std::shared_ptr<std::atomic<bool>> aborted);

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
