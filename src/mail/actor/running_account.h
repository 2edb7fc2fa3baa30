#pragma once
// The registry entry of a running account: how commands reach the account
// task. Commands add requests to the on-demand queue (the session loop checks
// it every 200 ms while it waits), push message ids for body prefetch, or set
// the backfill cancel flag; commands that need the server at once lease a
// session from `actor` (and release it, or drop it after an error).
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/mail_event.h"
#include "mail/actor/account_actor.h"
#include "mail/actor/folder_faults.h"
#include "mail/actor/message_breaks.h"
#include "mail/rules/classify_config.h"
#include "mail/store/mail_store.h"
#include "util/guarded.h"
#include "util/result.h"

namespace tevra {

struct AccountRegistry;

// One backfill of the account, as its figure needs it across runs and tasks: the folders it set out
// to fill, which only grow until it ends, and the highest figure told, which no later report goes
// below. Handed on to a restarted task; forgotten when the backfill ends or the user stops it.
struct BackfillPlan {
  std::set<std::string> folders;
  std::optional<double> shown;
  // A run is wanted or going on, also while it waits for a folder it passed over; false once one
  // ended with history still to fetch and no folder to wait for.
  bool under_way = false;
  // The folders with history to fetch that the last run passed over while the gate held them: the
  // backfill waits for them and is taken up again once one of them may be tried.
  std::vector<std::string> held;
};

// What every sync pass of the account needs; shared by the session loop, the
// IDLE task and the on-demand work.
struct AccountContext {
  std::optional<std::int64_t> since_ms;  // start of the history window; none: no limit
  std::optional<std::int64_t> depth_days;  // the history depth since_ms was computed from; none: all
  std::string account_id;
  MailStoreHandle store;
  std::shared_ptr<MailEventBus> events;
  std::shared_ptr<SharedClassifyConfig> classify;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  // The task's own: set once it is asked to stop (Sync now, Retry, a new depth, sign-out). A session
  // cut by it ended for the user's sake, not for anything a folder did.
  std::shared_ptr<std::atomic<bool>> stop_flag;
  // Folders the server refused: they outlast the task's sessions, and a restart hands them on.
  std::shared_ptr<FolderFaults> folder_faults = std::make_shared<FolderFaults>();
  // How long a folder with a fault waits before it is tried again.
  FolderRetryDelays folder_retry;
  // The door's gate of the account's folders (folder_gate.h), set on every session of the account.
  std::shared_ptr<FolderGate> folder_gate;
  // The fault book as last kept in the account's `kv` row: written again only when it changed.
  std::shared_ptr<Guarded<std::string>> faults_kept = std::make_shared<Guarded<std::string>>();
  // A folder's fault came or went since the loop last told the page.
  std::shared_ptr<std::atomic<bool>> folder_news = std::make_shared<std::atomic<bool>>(false);
  // When each folder's withheld messages were last asked for: a new session of the task waits out
  // the same delay instead of asking again at once.
  std::shared_ptr<Guarded<std::map<std::string, std::int64_t>>> withheld_tried =
      std::make_shared<Guarded<std::map<std::string, std::int64_t>>>();
  // The backfill under way, kept for its figure.
  std::shared_ptr<Guarded<BackfillPlan>> backfill = std::make_shared<Guarded<BackfillPlan>>();
  // The user's actions and the bodies whose own command or fetch ended a session: each waits its own
  // growing delay and is tried again only in the message turn, after a session's other work. A
  // restart of the task hands them on; the account's `kv` row keeps them for a new start of the
  // program (message_breaks_kept.h).
  std::shared_ptr<MessageBreaks> message_breaks = std::make_shared<MessageBreaks>();
};

// Body prefetch priorities: lower is more urgent.
inline constexpr std::uint8_t kPrefetchVisible = 1;      // threads on screen
inline constexpr std::uint8_t kPrefetchRecentInbox = 2;  // received within 90 days, in the inbox
inline constexpr std::uint8_t kPrefetchRecent = 3;       // received within 90 days
inline constexpr std::uint8_t kPrefetchOld = 4;

// Message ids waiting for their body: the lowest priority value first, then the
// oldest push, then the lowest id. One entry per id: a re-push with a lower value
// moves it forward with a fresh sequence, any other re-push changes nothing.
// Not thread-safe: its owner guards it.
class KeyedPriorityQueue {
 public:
  struct Entry {
    std::uint8_t priority;
    std::uint64_t sequence;
    std::int64_t id;
    auto operator<=>(const Entry&) const = default;
  };
  void push(std::int64_t id, std::uint8_t priority);
  [[nodiscard]] std::optional<Entry> pop();
  // Removes every entry queued with exactly this priority.
  void drop_priority(std::uint8_t priority);
  [[nodiscard]] bool empty() const { return order_.empty(); }
  [[nodiscard]] std::size_t size() const { return order_.size(); }

 private:
  std::map<std::int64_t, std::pair<std::uint8_t, std::uint64_t>> entries_;
  std::set<Entry> order_;
  std::uint64_t counter_ = 0;
};

struct RunningAccount {
  std::shared_ptr<AccountActor> actor;
  std::shared_ptr<AccountContext> context;
  // Empty entry: backfill the history window; a mailbox id: sync that mailbox now.
  Guarded<std::deque<std::optional<std::string>>> ondemand_queue;
  Guarded<KeyedPriorityQueue> prefetch_queue;
  Guarded<std::set<std::int64_t>> prefetch_failed;
  // The last prefetch took a full batch without failing and more bodies wait:
  // the session loop comes back at once instead of waiting out its pause.
  std::atomic<bool> prefetch_more{false};
  // A backfill was asked for and has not run to its end: a run that fails while it is wanted
  // queues it again, so the next run takes it up below the floor it reached, and a new task of the
  // account takes it over. A cancel drops it. Written only under the on-demand queue's lock, so
  // the flag and a queued backfill request never disagree.
  std::atomic<bool> backfill_wanted{false};
  // The moments sends and actions queued since come due: the pause between passes ends at each, so
  // they go out at once instead of after the rest of the pause.
  Guarded<std::set<std::int64_t>> work_due_ms;
  // The same moments for the outbox's delivery, which waits beside the passes and takes its own.
  Guarded<std::set<std::int64_t>> delivery_due_ms;
};

// The account's entry, or "account_not_running".
[[nodiscard]] Result<std::shared_ptr<RunningAccount>> running_account(AccountRegistry& registry,
                                                                      std::string_view account_id);
// The entry of the task whose context this is; none once another task of the account replaced it.
[[nodiscard]] std::shared_ptr<RunningAccount> own_running_account(AccountRegistry& registry,
                                                                 const AccountContext& context);
// Runs `act` on the account's entry with the registry locked, so an entry being replaced cannot
// take a request or a cancel after its successor took over its requests. False when not running.
bool with_running_account(AccountRegistry& registry, std::string_view account_id,
                          const std::function<void(RunningAccount&)>& act);
// Enters a new task's entry for the account. It takes over what the entry it replaces was asked
// for: the waiting on-demand requests in order, and a wanted backfill (waiting or under way),
// which goes on from the floor it reached. A backfill the user stopped stays stopped. The folder
// faults are the account's, not the task's: the new task shares them, with their delays, and so
// the actions set aside for ending a session. True when there was no entry to replace: the host's
// first task of the account, which takes up what the account's last run kept.
bool register_running_account(AccountRegistry& registry, const std::string& account_id,
                              std::shared_ptr<RunningAccount> entry);

// Appends a request unless the same one already waits. True when it was added. A backfill request
// also marks the backfill wanted.
bool queue_ondemand_sync(RunningAccount& account, std::optional<std::string> mailbox_id);
// The first waiting request, or none. Taking a backfill request clears the cancel flag.
[[nodiscard]] std::optional<std::optional<std::string>> take_ondemand_request(RunningAccount& account);
[[nodiscard]] bool ondemand_pending(RunningAccount& account);
// On-demand work ended well: a backfill it took ran to its end (or was cancelled), so none is
// wanted any more unless another request waits.
void backfill_done(RunningAccount& account);
// Whether a backfill request waits in the queue.
[[nodiscard]] bool backfill_waiting(RunningAccount& account);
// The run failed: a wanted backfill is queued again (unless it waits already) for the next run.
void requeue_wanted_backfill(RunningAccount& account);
// Bodies wait and the last prefetch went well.
[[nodiscard]] bool prefetch_pending(RunningAccount& account);
// Queues message ids for body prefetch (ids that failed before are skipped).
void queue_prefetch(RunningAccount& account, const std::vector<std::int64_t>& message_ids, std::uint8_t priority);
// The threads on screen changed: the previous visible entries leave the queue, these ids take their place.
void replace_visible_prefetch(RunningAccount& account, const std::vector<std::int64_t>& message_ids);
// Asks a running backfill to stop before its next header chunk and drops a waiting backfill request.
// True when a request was waiting.
bool cancel_backfill(RunningAccount& account);
// A send or an action comes due at `due_ms`: the account's pause between passes ends then, and so
// does the delivery's wait.
void note_work_due(RunningAccount& account, std::int64_t due_ms);
// Work for the session's passes alone (the Sent copy of a message just delivered).
void note_session_work_due(RunningAccount& account, std::int64_t due_ms);
// Whether work noted has come due by `now_ms`; what came due is taken, later moments stay.
[[nodiscard]] bool take_work_due(RunningAccount& account, std::int64_t now_ms);
// The same for the delivery's moments.
[[nodiscard]] bool take_delivery_due(RunningAccount& account, std::int64_t now_ms);

}  // namespace tevra
