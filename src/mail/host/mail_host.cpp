#include "mail/host/mail_host.h"

#include <mutex>
#include <system_error>

#include "kv_store/kv_store.h"
#include "mail/accounts/account_store.h"
#include "mail/host/legacy_cutover.h"
#include "mail/outbox/outbox_sender.h"
#include "util/log.h"

namespace tevra {

namespace {

// Marks the engines this module made, so a slot holding some other engine is
// never taken for a host (std::get_deleter sees the deleter through the base pointer).
struct MailHostDeleter {
  void operator()(MailHost* host) const { delete host; }
};

std::shared_ptr<MailHost> make_mail_host() { return std::shared_ptr<MailHost>(new MailHost(), MailHostDeleter{}); }

std::vector<AccountTaskHandle> take_all_tasks(MailHost& host) {
  std::vector<AccountTaskHandle> out;
  for (auto& [id, handle] : host.account_tasks) out.push_back(std::move(handle));
  host.account_tasks.clear();
  return out;
}

void clear_registry(AccountRegistry& registry) {
  auto running = registry.running.lock_ignoring_poison();
  running->clear();
}

// Takes the host out of the slot, empties its registry and stops its tasks.
// Answers the stopped tasks (so a caller may wait for them) and the join limit.
std::pair<std::vector<AccountTaskHandle>, std::chrono::milliseconds> stop_host(MailHostState& state) {
  auto engine = take_mail_engine(state);
  MailHost* host = as_mail_host(engine);
  if (!host) return {};
  clear_registry(*host->registry);
  auto tasks = take_all_tasks(*host);
  for (auto& handle : tasks) {
    // stop_account_actor releases the handle; keep the task so the caller can wait.
    AccountTaskHandle copy = handle;
    stop_account_actor(copy);
  }
  return {std::move(tasks), host->services.join_limit};
}

void wait_for_tasks(const std::vector<AccountTaskHandle>& tasks, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const auto& handle : tasks) {
    if (!handle.task) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!handle.task->wait_for(std::max(left, std::chrono::milliseconds(0)))) {
      log_line("mail", "an account task did not stop in time");
    }
  }
}

Status restart_account_in(MailHostState& state, const MailEngine* expected, std::string_view account_id,
                          StartRequest request = StartRequest::none);

// Starts are rare and the program runs one host state, so one lock serves every state.
std::mutex& host_starts() {
  static std::mutex mutex;
  return mutex;
}

bool is_forgotten(MailHostState& state, std::string_view user_id) {
  auto mark = state.forgotten_user.lock_ignoring_poison();
  return *mark && **mark == user_id;
}

}  // namespace

MailHost* as_mail_host(const std::shared_ptr<MailEngine>& engine) {
  if (!engine || !std::get_deleter<MailHostDeleter>(engine)) return nullptr;
  return static_cast<MailHost*>(engine.get());
}

StoreResult<void> recover_in_flight_rows(MailStore& store) {
  {
    auto conn = store.write();
    TRY(conn->exec("UPDATE ops SET state = 'pending' WHERE state = 'in_flight'"));
  }
  auto conn = store.write();
  // A row whose whole message was handed to the server must not be sent again blindly: it is
  // settled as unconfirmed and says why. Only rows never submitted go back to pending; rows the
  // server accepted ('sent') are finished by the account's next outbox pass.
  auto unconfirmed = TRY(conn->cached(
      "UPDATE outbox SET state = 'unconfirmed', not_before_ms = 0, last_error = ?1\n"
      "WHERE state = 'in_flight' AND submitted_at_ms IS NOT NULL"));
  unconfirmed.bind(1, outbox::kStoppedBeforeAnswer);
  TRY(unconfirmed.run());
  TRY(conn->exec("UPDATE outbox SET state = 'pending' WHERE state = 'in_flight'"));
  return {};
}

Status start_mail_host(MailHostState& state, const std::filesystem::path& data_root, std::string_view user_id,
                       const std::shared_ptr<KvStore>& kv_store, const MailAuthConfig& auth,
                       MailHostServices services) {
  // One start at a time: a second start for the same user waits and then finds the first one's
  // host, instead of recovering the rows that host's tasks are sending.
  std::lock_guard serial(host_starts());
  if (mail_host_user(state) == std::optional<std::string>(user_id)) return {};
  stop_mail_host(state);
  if (is_forgotten(state, user_id)) return {};

  auto folder = TRY(user_mail_dir(data_root, user_id));
  // A user forgotten while this start was under way: whatever it made goes again.
  auto abandon_if_forgotten = [&](const MailStoreError& error) -> Status {
    if (!is_forgotten(state, user_id)) return fail(error.text());
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return {};
  };
  auto opened = open_mail_store(folder);
  if (!opened) return abandon_if_forgotten(opened.error());
  auto store = std::move(*opened);
  if (kv_store) run_legacy_cutover(*store, *kv_store);
  if (auto recovered = recover_in_flight_rows(*store); !recovered) {
    store.reset();
    return abandon_if_forgotten(recovered.error());
  }
  auto classify = std::make_shared<SharedClassifyConfig>(build_classify_config(load_classify_items(*store)));

  auto host = make_mail_host();
  host->user_id = std::string(user_id);
  host->folder = folder;
  host->store = store;
  host->auth = auth;
  host->classify = std::move(classify);
  host->services = std::move(services);

  std::shared_ptr<MailEngine> replaced;
  const MailEngine* installed = nullptr;
  {
    auto slot = state.engine.lock_ignoring_poison();
    // The user may have been forgotten while the database was being opened:
    // then nothing is installed and the folder goes again.
    if (is_forgotten(state, user_id)) {
      host.reset();
      store.reset();
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      return {};
    }
    // An overlapping start of another user may have installed a host meanwhile: stop it, don't lose it.
    installed = host.get();
    replaced = std::exchange(*slot, host);
    if (MailHost* old = as_mail_host(replaced)) {
      clear_registry(*old->registry);
      for (auto& handle : take_all_tasks(*old)) stop_account_actor(handle);
    }
  }
  replaced.reset();

  auto accounts = TRY(list_mail_accounts(*store));
  for (const auto& account : accounts) TRY(restart_account_in(state, installed, account.id));
  return {};
}

void stop_mail_host(MailHostState& state) { (void)stop_host(state); }

void stop_mail_host_and_wait(MailHostState& state) {
  auto [tasks, limit] = stop_host(state);
  wait_for_tasks(tasks, limit);
}

void stop_account_actor(AccountTaskHandle& handle) {
  if (handle.stop_flag) handle.stop_flag->store(true);
  if (handle.task) handle.task->cancel();
  handle = {};
}

namespace {

// Restarts the account's task in the running host; with `expected`, only when
// that host still runs (a start must not start its accounts in another user's host).
Status restart_account_in(MailHostState& state, const MailEngine* expected, std::string_view account_id,
                          StartRequest request) {
  auto slot = state.engine.lock_ignoring_poison();
  MailHost* host = as_mail_host(*slot);
  if (!host || (expected && slot->get() != expected)) return fail(kMailNotStarted);
  const std::string id(account_id);
  if (auto it = host->account_tasks.find(id); it != host->account_tasks.end()) {
    stop_account_actor(it->second);
    host->account_tasks.erase(it);
  }
  auto account = account_endpoints(*host->store, id);
  if (!account) {
    log_line("mail", id + ": no endpoints; skipped");
    return {};
  }
  AccountTaskHandle handle{.stop_flag = std::make_shared<std::atomic<bool>>(false), .task = nullptr};
  if (host->services.account_tasks) {
    handle.task = host->services.account_tasks(AccountTaskInputs{
        .account_id = id,
        .user_id = host->user_id,
        .account = std::move(*account),
        .auth = host->auth,
        .store = host->store,
        .events = state.events,
        .classify = host->classify,
        .stop_flag = handle.stop_flag,
        .foreground = state.foreground,
        .registry = host->registry,
        .request = request,
    });
  }
  host->account_tasks[id] = std::move(handle);
  return {};
}

}  // namespace

Status restart_account_actor(MailHostState& state, std::string_view account_id, StartRequest request) {
  return restart_account_in(state, nullptr, account_id, request);
}

bool stop_account_and_wait(MailHostState& state, std::string_view account_id) {
  AccountTaskHandle taken;
  std::chrono::milliseconds limit{0};
  {
    auto slot = state.engine.lock_ignoring_poison();
    MailHost* host = as_mail_host(*slot);
    if (!host) return true;
    auto it = host->account_tasks.find(std::string(account_id));
    if (it == host->account_tasks.end()) return true;
    taken = std::move(it->second);
    host->account_tasks.erase(it);
    limit = host->services.join_limit;
    AccountTaskHandle copy = taken;
    stop_account_actor(copy);
  }
  if (!taken.task) return true;
  if (taken.task->wait_for(limit)) return true;
  log_line("mail", std::string(account_id) + ": account task did not stop in time");
  return false;
}

Result<HostAuth> mail_host_auth_config(MailHostState& state) {
  auto slot = state.engine.lock_ignoring_poison();
  MailHost* host = as_mail_host(*slot);
  if (!host) return fail(kMailNotStarted);
  return HostAuth{host->user_id, host->auth};
}

Result<ClassifyConfig> running_classify_config(MailHostState& state) {
  auto slot = state.engine.lock_ignoring_poison();
  MailHost* host = as_mail_host(*slot);
  if (!host || !host->classify) return fail(kMailNotStarted);
  return host->classify->copy();
}

bool replace_classify_config(MailHostState& state, ClassifyConfig config) {
  auto slot = state.engine.lock_ignoring_poison();
  MailHost* host = as_mail_host(*slot);
  if (!host || !host->classify) return false;
  host->classify->replace(std::move(config));
  return true;
}

std::vector<std::string> running_account_task_ids(MailHostState& state) {
  auto slot = state.engine.lock_ignoring_poison();
  std::vector<std::string> out;
  if (MailHost* host = as_mail_host(*slot)) {
    for (const auto& [id, handle] : host->account_tasks) out.push_back(id);
  }
  return out;
}

}  // namespace tevra
