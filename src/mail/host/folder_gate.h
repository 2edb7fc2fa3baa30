#pragma once
// The account's rules for its folders, as its drivers meet them. The door (mail/session/folder_door.h)
// asks the account's gate, built here, whether a work may touch a folder, and reports every command
// of that work to it; the gate alone records faults, delays and words (the rules are in
// mail/actor/folder_faults.h). A refusal costs the folder alone (recorded, told in one line, tried
// again after its growing delay); a session the folder's work ended counts against that work, and
// its second end sets the folder aside the same way; what the network did is no fault of the
// folder's. The drivers only decide whether to go on: a folder's refusal leaves the session
// working, anything else ends it.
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
// The user opened the folder since its last sync: that sync is let through once, whatever the
// folder's delay (the gate takes the open when the sync enters the folder).
[[nodiscard]] bool folder_user_opened(const AccountContext& context, const std::string& mailbox_id);
// The sync the user's open asked for has run (or found no folder to run on): the open is spent,
// whether or not the gate took it.
void folder_open_spent(const AccountContext& context, const std::string& mailbox_id);
// The words a work is held back with while its folder waits out a fault.
[[nodiscard]] std::string folder_held_words(const AccountContext& context, const std::string& mailbox_id);

// Whether the folder shows something new (a fault or its end) once the page reads the folders again.
enum class FolderShown : std::uint8_t { same, changed };

// The folder's `work` went well: the fault it shows over is forgotten.
FolderShown folder_worked(const AccountContext& context, const SyncFolder& folder, FolderWork work);

// Nothing is left for the folder's `work` to do (no message kept back any more, say): a fault it
// met goes without a try.
FolderShown folder_work_gone(const AccountContext& context, const SyncFolder& folder, FolderWork work);

// A folder's work failed with `error`, which the door has weighed and told the gate already: none
// when the driver goes on (the folder refused, or the gate held it, and the connection works),
// else the error the driver ends on. `shown` notes a fault that came or went since the page was
// last told.
[[nodiscard]] std::optional<SyncError> folder_failed(const AccountContext& context, const SyncError& error,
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
  return folder_failed(context, outcome.error(), shown);
}

// What the status phase does with a folder whose fault's delay has passed: none when it carries no
// fault or one another driver retries (the withheld retry, the backfill); else asks STATUS again
// (a STATUS fault) or syncs the folder whole, since only that shows its other commands work again.
enum class FaultRetry : std::uint8_t { status, sync };
[[nodiscard]] std::optional<FaultRetry> fault_retry(const AccountContext& context, const std::string& mailbox_id,
                                                    std::int64_t now);
// The folders `work` may not touch now (mailbox ids).
[[nodiscard]] std::vector<std::string> folders_held_for(const AccountContext& context, FolderWork work);

// Whether the folder carries a fault at all (due or not).
[[nodiscard]] bool folder_faulted(const AccountContext& context, const std::string& mailbox_id);
// The work the folder's fault is of; none without one.
[[nodiscard]] std::optional<FolderWork> folder_fault_work(const AccountContext& context, const std::string& mailbox_id);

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

// The folder's bodies keep ending sessions, one message after another: its body work is set aside for
// `delay_ms` with `words` (silent: by not answering in time), holding nothing else of the folder back;
// told in one line, and to the page.
void folder_body_work_aside(const AccountContext& context, const std::string& mailbox_id, const std::string& path,
                            std::string words, bool silent, std::int64_t delay_ms);

// The account's gate for the door: held, worked and failed as the rules above say. Every session of
// the account carries it.
[[nodiscard]] std::shared_ptr<FolderGate> make_folder_gate(const AccountContext& context);

// Keeps the account's fault book in its `kv` row when it changed, so a restart of the program
// waits out the delays it set; a write that fails is told in one line and tried at the next change.
void keep_folder_faults(const AccountContext& context);
// Takes in the book kept for the account (a program's first task of it): false when none was kept
// or it could not be read (then forgotten).
bool restore_kept_folder_faults(const AccountContext& context);

// Whether a fault came or went since the last call: the page is then told once.
[[nodiscard]] FolderShown take_folder_news(const AccountContext& context);

// How the IDLE watcher, on a connection of its own, reaches the gate: whether its folder is due,
// and its pass's outcome (none: it went well), answering whether the watcher may go on with its
// connection. The notice of a change goes to the page.
struct WatchGate {
  std::function<bool(const SyncFolder&)> due;
  std::function<bool(const SyncFolder&, const std::optional<SyncError>&)> settle;
};
[[nodiscard]] WatchGate watch_gate(const AccountContext& context, std::shared_ptr<std::atomic<bool>> aborted);

// The words of each folder the server refuses, and whether a try the user asked for waits to run,
// laid over the account's folder list (the running account holds them; none while it is not running).
void show_folder_faults(MailHostState& host, std::string_view account_id, std::vector<MailboxView>& views);
// An account with a refused folder does not hold its whole history, whatever its folders' rows say:
// that folder's history was never fetched.
void show_history_gaps(MailHostState& host, std::vector<AccountView>& views);

// The account is announced idle again, so the page reads its folders and shows what changed. Only
// for the work of an idle account: a sync or backfill under way announces its own end. A backfill
// under way is told with its figure, so the page does not take this for the fetch's end.
void announce_folders_changed(const AccountContext& context);

}  // namespace tevra
