#pragma once
// One long-lived task per running mail account: builds the account's actor,
// context and registry entry, runs the session loop again and again, and
// between failed runs records the account offline and backs off; beside the
// sessions, for the task's life, the outbox's delivery (delivery_side.h).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "mail/actor/account_actor.h"
#include "mail/actor/running_account.h"
#include "mail/host/mail_host.h"
#include "mail/sync/flag_recheck.h"
#include "mail/sync/idle_task.h"
#include "mail/sync/imap_folders.h"
#include "mail/sync/sync_types.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace tevra {

class Runtime;

// Which of the user's due actions a run of the operations phase takes. An action whose command
// ended a session goes in the message turn, after a later session has done all its other work.
enum class ActionTurn : std::uint8_t {
  first,  // every due action but those set aside for ending a session
  last,   // only the one set aside it is given, once its own delay has passed
};

// What the session loop needs of the neighbouring subsystems. Every hook may be
// empty: that step is skipped.
struct AccountWork {
  AccountTaskInputs& inputs;
  std::shared_ptr<AccountActor> actor;
  std::shared_ptr<AccountContext> context;
  ActionTurn actions = ActionTurn::first;
  std::optional<std::string> action_id;  // the last turn's action
};
using WorkPhase = std::function<boost::asio::awaitable<Result<void>>(ImapSession& session, AccountWork work)>;
// What one pass of the outbox's delivery found and did.
struct DeliveryPass {
  bool handed_over = false;                 // the IMAP side has work from it now (a Sent copy, a look)
  std::optional<std::int64_t> next_due_ms;  // when the next queued message comes due, if one waits
};
// The outbox's delivery: needs no session, and runs beside the session loop (delivery_side.h).
using DeliveryPhase = std::function<boost::asio::awaitable<Result<DeliveryPass>>(AccountWork work)>;
// Fetches the bodies of several messages on the main session (for the background prefetch), one
// result per id in order. `selected` is the mailbox the session has open, kept across the calls of one
// prefetch. An error text "message not found" means the message is gone and is not counted.
using BodyFetch = std::function<boost::asio::awaitable<std::vector<Result<void>>>(
    ImapSession& session, MailStoreHandle store, std::vector<std::pair<std::int64_t, std::uint8_t>> messages,
    std::optional<std::string>& selected)>;

struct AccountTaskHooks {
  WorkPhase run_operations;  // operation executor and housekeeping
  WorkPhase send_outbox;     // the outbox's IMAP side: drafts' and Sent copies
  DeliveryPhase deliver_outbox;  // the outbox's delivery, beside the sessions
  BodyFetch fetch_body;      // body prefetch
  // Builds a pass's classifier from a snapshot of the settings; empty: every message gets the defaults.
  std::function<Classifier(const ClassifyConfig&)> classifier;
  SyncOpsHooks ops;  // operation repair and rule actions inside the sync passes
  SyncDraftHooks drafts;  // the copies of gone drafts that a sync leaves out
  // The rule-action hook of a pass, for the account's shared classifier settings; empty: none.
  std::function<decltype(SyncOpsHooks::rule_actions)(std::shared_ptr<SharedClassifyConfig>)> rule_actions;
};

// How long a folder rests between two STATUS polls: a live folder (and the watched one while its
// watcher is down) `live`, any other `other`. A folder the session has just synced counts as polled.
struct StatusPace {
  std::chrono::milliseconds live{60'000};
  std::chrono::milliseconds other{600'000};
};

struct AccountTaskOptions {
  SessionOptions session;
  IdleOptions idle;
  std::chrono::milliseconds tick{200};
  std::chrono::milliseconds wait{30000};
  std::chrono::milliseconds foreground_wait{5000};
  // Told of each session that a folder's command ended (no pause of the backoff follows it).
  std::function<void()> folder_session_ended;
  // The pause after a failed run for `connect_failures`; unset: the randomized backoff.
  std::function<std::chrono::nanoseconds(std::uint32_t failures)> backoff;
  // After a run failed on a full disk, the account tries again once free space grows, or after
  // this long in any case (room a quota gave back shows in no free-space figure).
  std::chrono::milliseconds disk_recheck{300000};
  // Free space on the file system of a folder; unset: free_bytes (tests make room without a disk).
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
  // Where the blocking credential load runs; none: in place.
  boost::asio::thread_pool* blocking = nullptr;
  // Overrides the credential load (tests).
  std::function<CredentialLoader(const std::shared_ptr<AccountActor>&)> credential;
  // How long a folder the server refused waits before it is tried again.
  FolderRetryDelays folder_retry;
  // How long a message whose own fetch or command ended a session waits before it is tried again: the
  // first wait, doubled with each further end up to the longest.
  MessagePace message_pace;
  // How long messages whose flag answer could not be read wait between two asks when no pass of
  // their folder comes.
  std::chrono::milliseconds flag_recheck{kFlagRecheckMs};
  StatusPace status_pace;
};

struct AccountTaskServices {
  AccountTaskHooks hooks;
  AccountTaskOptions options;
};

// base = min(2^(min(n,16)+1), 300) s; delay = min(base × (0.75 + 0.5 u), 300) s for u in [0, 1).
[[nodiscard]] std::chrono::nanoseconds backoff_delay(std::uint32_t connect_failures, double u);
// now − days × 86,400,000 ms (wrapping); none without a value.
[[nodiscard]] std::optional<std::int64_t> history_since_ms(std::optional<std::int64_t> days, std::int64_t now);
// The account's history_depth_days; none for NULL, no row or a failed read.
[[nodiscard]] std::optional<std::int64_t> history_depth_days(MailStore& store, std::string_view account_id);

[[nodiscard]] std::shared_ptr<AccountActor> build_account_actor(const AccountTaskInputs& inputs,
                                                               const AccountTaskOptions& options);

// The supervisor: returns when stopped, or at once after an authentication problem the user must fix,
// once the outbox's delivery under way has ended too.
boost::asio::awaitable<void> run_account_task(AccountTaskInputs inputs, std::shared_ptr<AccountTaskServices> services);

// Each task on its own strand of a shared pool `tasks`.
[[nodiscard]] AccountTaskFactory make_account_task_factory(boost::asio::io_context& tasks,
                                                           std::shared_ptr<AccountTaskServices> services);
// The program's factory: each task on a strand of one of the runtime's single-threaded lanes, so its reads,
// parsing and bookkeeping stay on one thread; the runtime's blocking pool for credentials unless `services`
// names one.
[[nodiscard]] AccountTaskFactory make_account_task_factory(Runtime& runtime,
                                                           std::shared_ptr<AccountTaskServices> services);

}  // namespace tevra
