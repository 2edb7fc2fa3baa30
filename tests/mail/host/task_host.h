#pragma once
// The real account task of one account ("acc" of user "u1") run by the host against a server on
// loopback, for the tests that watch it from outside: a pool for its tasks, the account's seeding,
// a host whose phases count their runs, and a way to wait for the task to get somewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "mail/accounts/account_commands.h"
#include "mail/accounts/account_store.h"
#include "mail/actor/running_account.h"
#include "mail/auth/credential.h"
#include "mail/host/account_requests_host.h"
#include "mail/host/account_task.h"
#include "mail/host/mail_host.h"
#include "platform/secret_backend.h"
#include "support/temp_dir.h"

namespace tevra::test_host {

using namespace std::chrono_literals;

// Looks every `poll` until `pred` holds or the bound has passed; each test file sets the bound its
// usual wait needs, and a call can ask for another.
struct Eventually {
  std::chrono::milliseconds bound;
  std::chrono::milliseconds poll = 20ms;

  template <class Pred>
  bool operator()(Pred pred) const {
    return (*this)(pred, bound);
  }
  template <class Pred>
  bool operator()(Pred pred, std::chrono::milliseconds within) const {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(poll);
    }
    return pred();
  }
};

// How many of the server's received lines hold `needle`.
inline int count_lines(const std::vector<std::string>& lines, const std::string& needle) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

// Two threads running the account tasks' context until stop(). Declare it before everything that
// holds its strands (the tasks, the host), so it outlives them.
class TaskPool {
 public:
  TaskPool() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TaskPool() { stop(); }
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      boost::asio::make_work_guard(io_)};
  std::vector<std::thread> threads_;
};

// Account "acc" of user "u1" under `root`: an IMAP account on loopback `port` whose password is in
// the secret store. `seed_sql`, when given, runs on the new store (a folder synced before, say).
inline void seed_account(const std::filesystem::path& root, const std::string& email, std::uint16_t port,
                         const std::string& password, const std::string& seed_sql = {}) {
  auto store = open_mail_store(*user_mail_dir(root, "u1"));
  if (!store) throw std::runtime_error(store.error().text());
  if (!upsert_account(**store, "acc", email, "", "imap", 0)) throw std::runtime_error("account");
  const MailAccount account{.id = "acc", .email = email, .imap = {"localhost", port}, .smtp = {"localhost", 1},
                            .provider = Provider::Imap};
  if (!save_account_endpoints(**store, account)) throw std::runtime_error("endpoints");
  if (!save_account_credential(user_credential_store("u1", "svc"), "acc", PasswordCredential{password}))
    throw std::runtime_error("credential");
  if (seed_sql.empty()) return;
  auto seeded = (*store)->write()->exec(seed_sql);
  if (!seeded) throw std::runtime_error(seeded.error().message);
}

// How the account task runs; the defaults are those of the folder-fault tests.
struct TaskSetup {
  FolderRetryDelays folder_retry = {};
  std::chrono::milliseconds read_timeout = 10s;
  std::chrono::milliseconds write_timeout = 10s;
  std::chrono::milliseconds wait = 100ms;  // between passes, with or without the page in front
  std::function<void()> on_outbox;        // at the start of each outbox phase
  DeliveryPhase deliver_outbox;           // the outbox's delivery beside the sessions; none: no delivery
  std::chrono::milliseconds flag_recheck = 60s;  // between asks for flags that could not be read
  StatusPace status_pace = {};                   // between two STATUS polls of a folder
};

// The host running the account task of account "acc" (alice@example.test) on a server at `port`,
// on a two-thread pool. Its operations and outbox phases do nothing but count their runs.
class AccountTaskHost {
  TaskPool pool_;  // first: it outlives the tasks' strands

 public:
  explicit AccountTaskHost(std::uint16_t port, const std::string& seed_sql = {}) {
    set_secret_backend(make_memory_secret_backend());
    seed_account(root.path(), "alice@example.test", port, "pw", seed_sql);
  }
  ~AccountTaskHost() {
    stop_mail_host_and_wait(host);
    pool_.stop();
    set_secret_backend(make_memory_secret_backend());
  }

  Status start(const TaskSetup& setup = {}) {
    auto services = std::make_shared<AccountTaskServices>();
    services->hooks.run_operations = [this](ImapSession&, AccountWork) -> boost::asio::awaitable<Result<void>> {
      ++operations;
      if (end_run_when && end_run_when() && !run_ended.exchange(true)) co_return fail("imap:connection lost");
      co_return Result<void>{};
    };
    services->hooks.send_outbox = [this, on_outbox = setup.on_outbox](
                                      ImapSession&, AccountWork) -> boost::asio::awaitable<Result<void>> {
      ++outbox;
      if (on_outbox) on_outbox();
      co_return Result<void>{};
    };
    services->hooks.deliver_outbox = setup.deliver_outbox;
    auto& o = services->options;
    o.session.connect_timeout = 5s;
    o.session.read_timeout = setup.read_timeout;
    o.session.write_timeout = setup.write_timeout;
    o.tick = 20ms;
    o.wait = setup.wait;
    o.foreground_wait = setup.wait;
    o.folder_retry = setup.folder_retry;
    o.flag_recheck = setup.flag_recheck;
    o.status_pace = setup.status_pace;
    o.backoff = [this](std::uint32_t) {
      ++ended_runs;
      return std::chrono::nanoseconds(200ms);
    };
    o.folder_session_ended = [this] {
      ++ended_runs;
      ++folder_ends;
    };
    return start_mail_host(host, root.path(), "u1", nullptr, MailAuthConfig{.keychain_service = "svc"},
                           MailHostServices{.account_tasks = make_account_task_factory(pool_.io(), services),
                                            .join_limit = 5000ms});
  }

  std::int64_t scalar(const std::string& sql) {
    auto store = running_mail_store(host);
    if (!store) return -1;
    auto v = (*store)->write()->query_int64(sql);
    return v ? *v : -1;
  }
  std::int64_t held(const std::string& mailbox) {
    return scalar("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = 'acc|" + mailbox + "' AND uid > 0");
  }
  std::shared_ptr<FolderFaults> faults() {
    auto entry = running_account(*as_mail_host(*host.engine.lock_ignoring_poison())->registry, "acc");
    return entry && (*entry)->context ? (*entry)->context->folder_faults : nullptr;
  }
  std::optional<FolderFault> fault(const std::string& mailbox_id) {
    auto book = faults();
    if (!book) return std::nullopt;
    auto locked = book->lock_ignoring_poison();
    auto it = locked->faults.find(mailbox_id);
    if (it == locked->faults.end()) return std::nullopt;
    return it->second;
  }
  // What the page's account list says of the history: false while a folder's was never fetched.
  bool history_held() {
    auto view = account_view_by_id(host, "acc");
    return view && view->history_held;
  }
  // What the page's open of a folder does.
  bool open(const std::string& mailbox_id) {
    return make_host_account_requests(shared_host)->queue_ondemand_sync("acc", mailbox_id);
  }

  test::TempDir root;
  std::shared_ptr<MailHostState> shared_host = std::make_shared<MailHostState>();
  MailHostState& host = *shared_host;
  std::atomic<int> operations{0}, outbox{0}, ended_runs{0};
  std::atomic<int> folder_ends{0};  // of ended_runs, those a folder's command ended
  // When it first holds, the operations phase fails once, as a lost connection would: the run ends.
  std::function<bool()> end_run_when;
  std::atomic<bool> run_ended{false};
};

}  // namespace tevra::test_host
