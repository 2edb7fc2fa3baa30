#pragma once
// The per-user mail host: starting it opens the user's mail database, runs the
// one-time legacy cutover, repairs rows a crash left in flight, loads the
// classifier settings and starts one account task per account; stopping it
// stops those tasks and releases the database.
//
// The host lives in the engine slot of `MailHostState` as a `MailHost` (a
// `MailEngine` with the host's own fields); the slot's mutex guards them.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mail/accounts/mail_account.h"
#include "mail/auth/mail_auth_config.h"
#include "mail/host/host_state.h"
#include "mail/rules/classify_config.h"
#include "util/result.h"

namespace tevra {

class KvStore;
struct RunningAccount;  // an account task's shared state, filled in by the task itself

// The registry of running accounts: each account task enters itself while it runs.
struct AccountRegistry {
  Guarded<std::unordered_map<std::string, std::shared_ptr<RunningAccount>>> running;
  Guarded<std::set<std::string>> threads_in_flight;
};

// What an account task is started with.
// What a started task is asked for beyond what the task it replaces was asked for: nothing, or the
// older mail of its history window (the user widened the window).
enum class StartRequest { none, backfill };

struct AccountTaskInputs {
  std::string account_id;
  std::string user_id;
  MailAccount account;
  MailAuthConfig auth;
  MailStoreHandle store;
  std::shared_ptr<MailEventBus> events;
  std::shared_ptr<SharedClassifyConfig> classify;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<std::atomic<bool>> foreground;
  std::shared_ptr<AccountRegistry> registry;
  StartRequest request = StartRequest::none;
};

// A started account task as the host sees it.
class AccountTask {
 public:
  virtual ~AccountTask() = default;
  // Asks the task to end at its next suspension point; does not wait.
  virtual void cancel() = 0;
  // Waits at most `limit` for the task to have ended; true when it has.
  virtual bool wait_for(std::chrono::milliseconds limit) = 0;
};

// The one hook through which the host starts account tasks. Empty: accounts get no task.
using AccountTaskFactory = std::function<std::shared_ptr<AccountTask>(AccountTaskInputs)>;

struct AccountTaskHandle {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<AccountTask> task;  // none when no factory was given
};

// Services the host is started with (held for the life of the host).
struct MailHostServices {
  AccountTaskFactory account_tasks;
  // How long disconnect and forget wait for stopped tasks before deleting.
  std::chrono::milliseconds join_limit{5000};
};

struct MailHost : MailEngine {
  MailAuthConfig auth;
  std::shared_ptr<SharedClassifyConfig> classify;
  std::shared_ptr<AccountRegistry> registry = std::make_shared<AccountRegistry>();
  MailHostServices services;
  std::map<std::string, AccountTaskHandle> account_tasks;  // guarded by the engine slot's mutex
};

// The running host as a `MailHost`, or none (empty slot, or an engine some
// other code installed). The caller holds the slot's lock.
[[nodiscard]] MailHost* as_mail_host(const std::shared_ptr<MailEngine>& engine);

// Starts the host for the user. Success at once when that user's host already
// runs or the user was forgotten in this run.
[[nodiscard]] Status start_mail_host(MailHostState& host, const std::filesystem::path& data_root,
                                     std::string_view user_id, const std::shared_ptr<KvStore>& kv_store,
                                     const MailAuthConfig& auth, MailHostServices services = {});
// Empties the slot and stops every account task; never waits, never fails.
void stop_mail_host(MailHostState& host);
// The same, then waits (bounded by the host's join limit) for the stopped tasks to end.
void stop_mail_host_and_wait(MailHostState& host);

// Sets the stop flag and cancels the task; does not wait.
void stop_account_actor(AccountTaskHandle& handle);
// Stops the account's task (if any) and starts a new one from its stored servers;
// "mail_not_started" without a host. No stored servers: a log line and no task.
[[nodiscard]] Status restart_account_actor(MailHostState& host, std::string_view account_id,
                                          StartRequest request = StartRequest::none);
// Takes the account's task out of the running host and stops it, then waits
// for it (bounded). True when no task remains running for the account.
bool stop_account_and_wait(MailHostState& host, std::string_view account_id);

// The running host's user id and a copy of its settings, or "mail_not_started".
struct HostAuth {
  std::string user_id;
  MailAuthConfig auth;
};
[[nodiscard]] Result<HostAuth> mail_host_auth_config(MailHostState& host);
// A copy of the running host's classifier settings, or "mail_not_started".
[[nodiscard]] Result<ClassifyConfig> running_classify_config(MailHostState& host);
// Replaces the running host's classifier settings; false when no host runs.
bool replace_classify_config(MailHostState& host, ClassifyConfig config);
// The ids of the accounts that have a task entry in the running host (for tests and diagnostics).
[[nodiscard]] std::vector<std::string> running_account_task_ids(MailHostState& host);

// Puts rows that a crash left in flight back into their queues.
[[nodiscard]] StoreResult<void> recover_in_flight_rows(MailStore& store);

}  // namespace tevra
