// tevra-ipc: the command table without a window. One JSON request per line on standard input,
//   {"id":1,"cmd":"mail_counts","args":{}}
// one answer line each on standard output, {"id":1,"ok":…} or {"id":1,"err":"…"}, in completion
// order, with channel messages and app events as their own lines. Synchronous commands run on the
// main thread, which also runs whatever the core posts to it. At the end of the input the host waits
// (at most $TEVRA_IPC_DRAIN_SECONDS, default 30) for the answers still due, then exits: code 0, or 2
// when some request was never answered.
// Environment: XDG_DATA_HOME (the data root's base), TEVRA_IPC_DIALOG_SCRIPT (a file of dialog answers,
// one per line; see DialogScript), TEVRA_IPC_DRAIN_SECONDS.
#include <csignal>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/setup.h"
#include "app/setup_states.h"
#include "ipc/dispatch.h"
#include "platform/headless/headless_app.h"
#include "platform/linux/libsecret_backend.h"
#include "platform/secret_backend.h"
#include "shared/app_state.h"
#include "shared/config.h"
#include "shared/runtime.h"
#include "util/json_read.h"
#include "util/log.h"

namespace {

using namespace tevra;

// Work for the main thread: request lines and functions posted by the core.
class MainQueue {
 public:
  void push(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }
  // The next job; empty when `until` passed with nothing to do.
  std::function<void()> pop(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, until, [&] { return !jobs_.empty(); })) return {};
    auto fn = std::move(jobs_.front());
    jobs_.pop_front();
    return fn;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

constexpr std::size_t kMaxIdBytes = 256;
const std::string kBadId = "invalid request: \"id\" must be a number (an integer within 64 bits) or a string of at most " +
                           std::to_string(kMaxIdBytes) + " bytes";

// An integer past 64 bits is read as the nearest double and would come back as another number
// (2^64 as 1.8446744073709552e+19): refused, like every id that can't be echoed as it came.
bool id_ok(const Json& id) {
  if (id.is_number_float()) {
    const double d = id.get<double>();
    return !(std::trunc(d) == d && std::fabs(d) >= 9223372036854775808.0);
  }
  return id.is_number() || (id.is_string() && id.get_ref<const std::string&>().size() <= kMaxIdBytes);
}

struct Host {
  std::shared_ptr<LineWriter> out;
  HeadlessApp* app = nullptr;
  std::atomic<long> pending{0};

  void answer(const Json& id, const Result<Json>& result) {
    Json line = Json::object();
    line["id"] = id;
    if (result) {
      line["ok"] = *result;
    } else {
      line["err"] = result.error();
    }
    out->write_line(json_text(line));
  }

  void handle_line(std::string line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    auto parsed = parse_ipc_json(line);
    // The text can be large (byte lists); only the parsed value is kept.
    std::string().swap(line);
    if (!parsed) return answer(Json(nullptr), fail("invalid request: " + parsed.error()));
    Json request = std::move(*parsed);
    if (!request.is_object()) return answer(Json(nullptr), fail("invalid request: expected an object"));
    Json id = nullptr;
    if (auto i = request.find("id"); i != request.end()) {
      // Echoed on every answer line, so only a number or a short string: a large value would be
      // copied into each answer (and a byte list expanded first).
      if (!id_ok(*i)) return answer(Json(nullptr), fail(kBadId));
      id = std::move(*i);
    }
    auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) return answer(id, fail("invalid request: missing \"cmd\""));
    const std::string name = cmd->get<std::string>();
    Json args = Json::object();
    if (auto a = request.find("args"); a != request.end()) args = std::move(*a);
    request = nullptr;

    ++pending;
    auto respond = [this, id](Result<Json> result) {
      answer(id, result);
      --pending;
    };
    ipc::Caller caller{"tevra://localhost", "main"};
    if (!ipc::invoke_handler(*app, name, std::move(args), caller, respond)) {
      --pending;
      answer(id, fail(ipc::command_not_found(name)));
    }
  }
};

int drain_seconds() {
  if (auto v = env_var("TEVRA_IPC_DRAIN_SECONDS")) {
    try {
      return std::max(0, std::stoi(*v));
    } catch (...) {
    }
  }
  return 30;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  // A closed pipe (the reader of our output, a child's stdin) is an error to report, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  auto data_root = resolve_data_root();
  if (!data_root) {
    log_line("ipc", "setup failed: " + data_root.error());
    return 1;
  }
  Runtime runtime;
  MainQueue main_queue;
  runtime.set_main_dispatcher([&main_queue](std::function<void()> fn) { main_queue.push(std::move(fn)); });

  auto out = std::make_shared<LineWriter>(stdout);
  HeadlessApp app(runtime, *data_root, out, DialogScript::from_env());
  set_secret_backend(make_libsecret_backend());
  register_early_states(app);
  auto state = setup(app, SetupOptions{.tray = nullptr, .start_window_task = false});
  if (!state) {
    log_line("ipc", "setup failed: " + state.error());
    return 1;
  }
  app.set_exit_hook([&app] { stop_states_at_exit(app); });

  Host host{out, &app};
  std::atomic<bool> input_done{false};
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      main_queue.push([&host, l = std::move(line)]() mutable { host.handle_line(std::move(l)); });
      line = std::string();
    }
    input_done = true;
    main_queue.push([] {});  // wake the main thread
  });

  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  while (true) {
    if (input_done && deadline == std::chrono::steady_clock::time_point::max()) {
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(drain_seconds());
    }
    const auto now = std::chrono::steady_clock::now();
    if (input_done && host.pending == 0) {
      // Run what is already queued (answers may post to the main thread), then stop.
      while (auto fn = main_queue.pop(now)) fn();
      if (host.pending == 0) break;
    }
    if (now >= deadline) {
      // A body that never answers must not keep the host alive (joining its thread could hang).
      log_line("ipc", std::to_string(host.pending.load()) + " request(s) still unanswered at exit");
      stop_states_at_exit(app);
      std::fflush(stdout);
      std::_Exit(2);
    }
    const auto wake = std::min(deadline, now + std::chrono::milliseconds(50));
    if (auto fn = main_queue.pop(wake)) fn();
  }
  reader.join();
  stop_states_at_exit(app);
  runtime.stop();
  std::fflush(stdout);
  return 0;
}
