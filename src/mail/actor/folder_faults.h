#pragma once
// Folders the server refuses, per running account: the last refusal of each, and when the folder
// may be tried again. A refusal costs that folder alone, so the account's other work goes on while
// the folder waits a growing delay. A folder whose work breaks the session (BAD, an answer out of
// step, a connection closed on it) twice without going well between is set aside the same way,
// whichever of the account's works broke it. Kept in memory with the account's registry entry, so it
// outlasts the task's sessions and a restart of the task; the page reads the words through the
// folder list. The rules are here; folder_gate.h is how the account's drivers use them.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "mail/session/folder_door.h"
#include "util/guarded.h"

namespace tevra {

// The wait before a refused folder is tried again: `first`, doubled with each refusal in a row,
// never longer than `longest`.
struct FolderRetryDelays {
  std::chrono::milliseconds first{30'000};
  std::chrono::milliseconds longest{300'000};
};

struct FolderFault {
  std::string path;
  FolderWork work = FolderWork::sync;
  std::string command;  // what the server refused: "SELECT", "UID SEARCH", …
  std::string words;    // the server's words, or what its answer lacked
  bool refused = true;  // a NO; else an answer that never came or could not be read
  bool broke = false;   // the folder's work ended the session, twice in a row
  bool silent = false;  // it did so by not answering in time
  std::int64_t failed_ms = 0;
  std::int64_t delay_ms = 0;
  std::int64_t next_try_ms = 0;
};

struct FolderFaultBook {
  std::map<std::string, FolderFault> faults;  // by mailbox id
  // The faults of a folder's sync steps (folder_step): each holds its own step alone, beside the
  // folder's fault, so the folder opens and its pass goes on without that step meanwhile.
  std::map<std::pair<std::string, FolderWork>, FolderFault> steps;
  std::set<std::string> opened;               // asked for by the user since: tried at once
  // A folder's work that ended a session and has not gone well since: its next end sets it aside.
  std::set<std::pair<std::string, FolderWork>> broke_once;
};
using FolderFaults = Guarded<FolderFaultBook>;

// The delay after `previous` (none: the first refusal).
[[nodiscard]] std::int64_t next_folder_delay_ms(std::optional<std::int64_t> previous, const FolderRetryDelays& delays);

// Records a refusal of the folder at `now` and answers the fault as kept (its delay grown). A step's
// (`fault.work` a folder_step) is kept as that step's.
FolderFault note_folder_refused(FolderFaults& faults, const std::string& mailbox_id, FolderFault fault,
                                std::int64_t now, const FolderRetryDelays& delays);
// The folder's `work` went well: the fault it shows over is forgotten (true when there was one),
// and a session it ended before no longer counts. A fault of the same work ends, and a refusal met
// by the sync or the backfill ends with either, as they send the same commands; a break waits for
// its own work, since only that shows the session survives it. A step's fault ends with that step
// alone. A refusal of the window's search ends only with a search that answers (the listing's, or
// the backfill's own), since a pass may go on without it.
bool clear_folder_fault(FolderFaults& faults, const std::string& mailbox_id, FolderWork work = FolderWork::sync);

// The folder's work (`fault.work`) ended the session (`fault` says how). The second end of that
// work with no good outcome of it between, or one while the folder carries a fault, sets the
// folder aside: answered as kept (its delay grown). None while it is the first.
std::optional<FolderFault> note_folder_broke_session(FolderFaults& faults, const std::string& mailbox_id,
                                                     FolderFault fault, std::int64_t now,
                                                     const FolderRetryDelays& delays);
// The folder's body work keeps ending sessions (its messages' bodies, one after another, none answered
// between): it is set aside at `now` for `delay_ms`, as a break of that work, holding no other work of
// the folder back (holds_only_its_work). A fault the folder carries already is left as it is: it holds
// at least as much. Answers the fault as kept, none when one was there.
std::optional<FolderFault> note_folder_work_aside(FolderFaults& faults, const std::string& mailbox_id,
                                                  FolderFault fault, std::int64_t now, std::int64_t delay_ms);
// Whether the fault holds back only its own work: a break of the folder's body work, which says
// nothing of its open, its upkeep or the user's actions.
[[nodiscard]] bool holds_only_its_work(const FolderFault& fault);

// The server's folder list no longer names these folders: their faults go with them. True when
// one had a fault.
bool forget_unlisted_folders(FolderFaults& faults, const std::set<std::string>& listed_ids);
// The folder's fault, none without one.
[[nodiscard]] std::optional<FolderFault> folder_fault(FolderFaults& faults, const std::string& mailbox_id);
// The fault of the folder's step (a folder_step), none without one.
[[nodiscard]] std::optional<FolderFault> step_fault(FolderFaults& faults, const std::string& mailbox_id,
                                                    FolderWork step);

// Whether the folder may be tried at `now`: no fault, its delay has passed, or it holds only its own
// work back.
[[nodiscard]] bool folder_due(FolderFaults& faults, const std::string& mailbox_id, std::int64_t now);
// The user opened the folder: the sync that open asks for runs at once, whatever the delay.
void open_folder_now(FolderFaults& faults, const std::string& mailbox_id);
// Takes the user's open of the folder: true once per mail_open_folder.
[[nodiscard]] bool take_folder_opened(FolderFaults& faults, const std::string& mailbox_id);
// Whether the user asked for the folder while it carries a fault, and that try has not run yet.
[[nodiscard]] bool folder_try_pending(FolderFaults& faults, const std::string& mailbox_id);

// The book as it is kept in the account's `kv` row, so a restart of the program does not start
// every set-aside folder's delay over: its faults and the works that ended a session once.
[[nodiscard]] std::string folder_faults_text(FolderFaults& faults);
// Takes in a kept book's faults and counts beside what the book holds (a restarted task's own
// come first). A text that can't be read changes nothing and answers false.
bool restore_folder_faults(FolderFaults& faults, std::string_view text);

// What the folder's entry shows: "SELECT refused: <words>" or "UID SEARCH: no SEARCH answer";
// without a fault of the folder, its step's, named: "flag fetch: UID FETCH refused: <words>"; none
// without either.
[[nodiscard]] std::optional<std::string> folder_last_error(FolderFaults& faults, const std::string& mailbox_id);
// The words of the step's own fault alone, named as above; none without one.
[[nodiscard]] std::optional<std::string> step_last_error(FolderFaults& faults, const std::string& mailbox_id,
                                                         FolderWork step);

// The one "[mail]" line of a refusal: account, folder, command, the server's words, and when the
// folder (or the step) is tried again.
[[nodiscard]] std::string folder_fault_line(const std::string& account_id, const FolderFault& fault);

}  // namespace tevra
