/*
 * Starts the agent program for one run, passes its output to the page line by line and reports its
 * end. start_di_run checks the request, writes the connector file, spawns the child and records
 * it, then leaves the work to two reader threads and a detached exit_waiter that owns them.
 * exit_waiter reaps or kills the child, joins the readers, deletes the connector file, frees the
 * run id and only then emits the exit event. child_mutex guards the child's pid, and a pid that
 * isn't positive means the child has already been reaped.
 */
#include "di_runner/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <deque>
#include <future>
#include <thread>

#include "build_config.h"
#include "di_runner/agent_cli.h"
#include "di_runner/connector_file.h"
#include "di_runner/output_lines.h"
#include "di_runner/project_folders.h"
#include "di_runner/runner_key.h"
#include "di_runner/state.h"
#include "mail/auth/keychain.h"
#include "platform/app_handle.h"
#include "shared/config.h"
#include "util/ids.h"
#include "util/json_read.h"
#include "util/text.h"

extern char** environ;

namespace tevra {

namespace {

// The first character must be a letter or digit, so a text such as "--verbose" can't stand in the
// place of the id after --resume. The casts to unsigned char are needed because isalnum is
// undefined for negative values.
bool is_session_id(std::string_view id) {
  if (id.empty() || id.size() > 100 || !std::isalnum(static_cast<unsigned char>(id[0]))) return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// The host of a bare "https://host[:port]" address, lower-cased; none for anything else.
std::optional<std::string> bare_https_host(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return std::nullopt;
  std::string head(url.substr(0, scheme.size()));
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head != scheme) return std::nullopt;
  const std::string_view authority = url.substr(scheme.size());
  // No user information, path, query or fragment (a fragment would end up inside the connector address).
  if (authority.empty() || authority.find_first_of("@/?#\\ ") != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  if (host.front() == '[') return std::nullopt;  // literal IPv6 addresses are no project hosts
  if (auto colon = host.find(':'); colon != std::string_view::npos) {
    const auto port = host.substr(colon + 1);
    // Digits only: "a.co:80:90" fails because the second colon lands in the port text.
    if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    host = host.substr(0, colon);
  }
  if (host.empty()) return std::nullopt;
  std::string lower(host);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string trimmed_without_slashes(std::string_view text) {
  std::string_view t = is_valid_utf8(text) ? trim_unicode_whitespace(text) : text;
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

// Returns copies, which the caller must keep alive while envp points into them.
std::vector<std::string> agent_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    // The agent never sees the OAuth client secrets.
    if (name.starts_with("TEVRA_") && name.ends_with("_CLIENT_SECRET")) continue;
    out.emplace_back(entry);
  }
  return out;
}

// Counts code points, not bytes: 300 three-byte characters are 900 bytes and pass whole with count
// 300. Shorter text comes back unchanged.
std::string first_chars(std::string_view text, int count) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  for (int k = 0; i < n && k < count; ++k) U8_FWD_1(s, i, n);
  return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

// The last lines of standard error. The stderr reader fills it and exit_waiter turns it into the
// error text, so both share it and take the mutex.
struct StderrTail {
  std::mutex mutex;
  std::deque<std::string> lines;
};

// std::thread has no join with a time limit. The future supplies the bounded wait, and the thread
// must still be joined afterwards.
struct Reader {
  std::thread thread;
  std::future<void> done;
};

// The promise is fulfilled after the body returns, so a ready future means that the thread is
// about to end. The lambda is mutable because set_value changes the promise it captured.
template <class Body>
Reader start_reader(Body body) {
  std::promise<void> finished;
  Reader r;
  r.done = finished.get_future();
  r.thread = std::thread([body = std::move(body), finished = std::move(finished)]() mutable {
    body();
    finished.set_value();
  });
  return r;
}

// Everything exit_waiter needs, moved into its thread. The shared pointers keep the run and the
// state alive; app is a plain pointer and must outlive the waiter, which active_waiters makes it
// possible to wait for.
struct WaiterInput {
  AppHandle* app;
  std::string run_id;
  std::shared_ptr<DiRun> run;
  std::shared_ptr<DiRunnerState> state;
  std::shared_ptr<StderrTail> tail;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<std::atomic<bool>> stop_readers;
  Reader out_reader;
  Reader err_reader;
};

// Looks at the child every 50 ms instead of blocking in a wait, so that child_mutex is free in
// between for whoever wants to stop the run.
void exit_waiter(WaiterInput in) {
  std::optional<int> code;
  bool timed_out = false;
  while (true) {
    {
      // Held from the look at the child until it is reaped and child_pid is cleared, so that no
      // other holder of the mutex can signal a pid that is already free for reuse.
      std::lock_guard lock(in.run->child_mutex);
      int status = 0;
      // waitid also returns 0 when nothing has ended; si_pid is then 0 and the comparison below
      // fails.
      siginfo_t ended{};
      if (in.run->child_pid > 0 &&
          ::waitid(P_PID, static_cast<id_t>(in.run->child_pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == in.run->child_pid) {
        // What the agent left running ends with the run. Its group is ended
        // while the agent is not yet reaped, so the group's id is still its own.
        ::kill(-in.run->child_pid, SIGKILL);
        ::waitpid(in.run->child_pid, &status, 0);
        in.run->child_pid = -1;
        if (WIFEXITED(status)) {
          code = WEXITSTATUS(status);
        } else if (in.run->stopped && WTERMSIG(status) == SIGKILL) {
          code = 1;  // what a stop reports, as on the other platforms
        } else {
          // The shell's convention for a death by signal: SIGTERM, 15, is reported as 143.
          code = 128 + WTERMSIG(status);
        }
        break;
      }
      // code stays empty here, so the page gets null instead of an exit code.
      if (in.run->child_pid <= 0) {
        // Reaped by the exit clean-up.
        break;
      }
      // Checked after the exit, so an agent already found to have ended reports its own code even
      // if the deadline has passed.
      if (std::chrono::steady_clock::now() >= in.deadline) {
        ::kill(-in.run->child_pid, SIGKILL);
        ::waitpid(in.run->child_pid, nullptr, 0);
        in.run->child_pid = -1;
        timed_out = true;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Output still arriving from what the agent left behind gets a bounded grace, then the readers stop.
  const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Both waits share one end time, so together they take at most about two seconds, not four.
  in.out_reader.done.wait_until(grace);
  in.err_reader.done.wait_until(grace);
  *in.stop_readers = true;
  // The join can't hang on a silent pipe: a reader's poll wakes every 100 ms and sees the stop
  // flag.
  in.out_reader.thread.join();
  in.err_reader.thread.join();

  {
    std::lock_guard lock(in.run->child_mutex);
    // The child has been reaped by now, so it can no longer need its configuration.
    remove_connector_file(in.run->connector_file, in.run->connector_lock_fd);
  }
  bool killed = false;
  if (auto runs = in.state->runs.lock()) {
    auto it = (*runs)->find(in.run_id);
    // An entry that is gone, or that belongs to another run object, means that someone else took
    // this run out of the map: that is reported as killed. Comparing the pointers also keeps a
    // newer run with the same id from being erased.
    if (it == (*runs)->end() || it->second != in.run) {
      killed = true;
    } else {
      (*runs)->erase(it);
    }
  }
  Json error = nullptr;
  // An empty optional compares unequal to 0, so a time-out and a child reaped elsewhere get the
  // error text too; only exit code 0 leaves it null.
  if (code != 0) {
    std::lock_guard lock(in.tail->mutex);
    std::string joined;
    for (const auto& l : in.tail->lines) joined += (joined.empty() ? "" : " ") + l;
    // Three lines of 200 characters and two spaces make up to 602, so the joined text is cut once
    // more.
    std::string text = first_chars(trim_unicode_whitespace(joined), 300);
    if (!text.empty()) error = text;
  }
  // The id is free again before the page hears of the end, so it can start the run again at once.
  {
    auto reporting = in.state->reporting.lock_ignoring_poison();
    reporting->erase(in.run_id);
  }
  // During shutdown the end isn't announced, but the count below must still go down.
  if (!in.state->shutting_down) {
    Json payload = Json::object();
    payload["runId"] = in.run_id;
    payload["code"] = code && !timed_out ? Json(*code) : Json(nullptr);
    payload["timedOut"] = timed_out;
    payload["killed"] = killed;
    payload["error"] = error;
    in.app->emit("di-runner://exit", payload);
  }
  // The last step, after the final use of app: whoever waits for the count to reach zero may take
  // things down right after it.
  std::lock_guard lock(in.state->waiters_mutex);
  --in.state->active_waiters;
  in.state->waiters_done.notify_all();
}

}  // namespace

// Reads only the shape and the types, stopping at the first field that fails; formats and ranges
// are checked by start_di_run.
Result<StartRequest> read_start_request(const Json& value) {
  auto r = TRY(FieldReader::open(value, "StartRequest", 8));
  StartRequest req;
  req.run_id = TRY(r.text("runId"));
  req.di_id = TRY(r.text("diId"));
  req.wake_id = TRY(r.text("wakeId"));
  req.prompt = TRY(r.text("prompt"));
  req.resume_session_id = TRY(r.opt_text("resumeSessionId"));
  req.use_project_folder = TRY(r.opt_boolean("useProjectFolder")).value_or(false);
  req.timeout_minutes = TRY(r.u32("timeoutMinutes"));
  req.claude_path = TRY(r.opt_text("claudePath"));
  return req;
}

// Decides where the runner key may be sent: the host built into this build gets its fixed
// connector address, a project under .supabase.co gets a path on its own host, and any other
// address gets none, which makes the start fail.
std::optional<std::string> connector_address(std::string_view cloud_url) {
  const std::string trimmed = trimmed_without_slashes(cloud_url);
  auto host = bare_https_host(trimmed);
  if (!host) return std::nullopt;
  const auto builtin_host = bare_https_host(trimmed_without_slashes(TEVRA_BUILTIN_SUPABASE_URL));
  if (builtin_host && *host == *builtin_host) {
    std::string fixed = TEVRA_BUILTIN_MCP_CONNECTOR_URL;
    if (fixed.empty()) return std::nullopt;
    return fixed;
  }
  // The suffix has 12 characters, so a longer host has something before it: "abc.supabase.co"
  // passes, ".supabase.co" alone doesn't. The trimmed address is used, not the bare host, so a
  // port is kept.
  if (host->size() > 12 && host->ends_with(".supabase.co")) return trimmed + "/functions/v1/tevra-mcp";
  return std::nullopt;
}

// The key goes into this configuration and not into the arguments, which other processes on the
// computer can usually list.
Json build_connector_config(std::string_view connector_url, std::string_view runner_key, std::string_view wake_id) {
  Json headers = Json::object();
  headers["Authorization"] = "Bearer " + std::string(runner_key);
  headers["x-tevra-wake-id"] = std::string(wake_id);
  Json tevra = Json::object();
  tevra["headers"] = headers;
  tevra["type"] = "http";
  tevra["url"] = std::string(connector_url);
  Json servers = Json::object();
  servers["tevra"] = tevra;
  Json config = Json::object();
  config["mcpServers"] = servers;
  return config;
}

// The project folder is the switch: with it the agent gets the three reading tools and a rule
// limited to that folder, without it only the connector's tools are allowed.
std::vector<std::string> build_agent_args(const StartRequest& req, const std::filesystem::path& connector_file,
                                          const std::optional<std::string>& project_folder) {
  std::vector<std::string> args = {"-p", req.prompt, "--output-format", "stream-json", "--verbose", "--mcp-config",
                                   lossy_path_text(connector_file), "--strict-mcp-config", "--permission-mode",
                                   "dontAsk", "--tools"};
  std::string folder;
  if (project_folder) {
    folder = *project_folder;
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
  }
  // The empty text must still be passed, or --tools would take the next option as its value.
  args.push_back(project_folder ? "Read,Glob,Grep" : "");
  args.push_back("--allowedTools");
  args.push_back(project_folder ? "mcp__tevra__*,Read(/" + folder + "/**)" : "mcp__tevra__*");
  if (project_folder) {
    args.push_back("--add-dir");
    args.push_back(folder);
  }
  if (req.resume_session_id) {
    args.push_back("--resume");
    args.push_back(*req.resume_session_id);
  }
  return args;
}

// Everything that can fail without leaving a trace comes first: the request, the key, the address,
// the folder and the agent. Once the connector file exists, each failing exit has to delete it and
// close the pipe ends still open.
Status start_di_run(AppHandle& app, const std::shared_ptr<DiRunnerState>& state, const StartRequest& req,
                    std::optional<std::chrono::milliseconds> time_limit) {
  if (!is_uuid(req.run_id) || !is_uuid(req.di_id) || !is_uuid(req.wake_id)) {
    return fail("Run, D.I. and wake ids must be UUIDs.");
  }
  // The upper limit is in bytes, not characters, and a message of nothing but white space counts
  // as empty.
  if (req.prompt.size() > 20000 || trim_unicode_whitespace(req.prompt).empty()) {
    return fail("The first message must be 1 to 20000 bytes.");
  }
  // The prompt travels as one command-line argument, which ends at the first NUL: the agent
  // would run on only the part before it.
  if (req.prompt.find('\0') != std::string::npos) return fail("The first message can't hold a NUL character.");
  if (req.resume_session_id && !is_session_id(*req.resume_session_id)) return fail("That isn't a session id.");
  if (req.timeout_minutes < 1 || req.timeout_minutes > 120) return fail("The timeout must be 1 to 120 minutes.");
  // Checked early so that a bad explicit path fails before the keychain is read. An absent or
  // blank path passes and is searched for later.
  if (auto explicit_path = explicit_claude_path(req.claude_path); explicit_path && !*explicit_path) {
    return fail(explicit_path->error());
  }
  {
    auto runs = TRY(state->runs.lock());
    if (runs->contains(req.run_id)) return fail("That run is already running.");
    // Both maps are asked because a run taken out of runs may still be ending; its id stays in
    // reporting until exit_waiter is about to announce the end.
    auto reporting = state->reporting.lock_ignoring_poison();
    if (reporting->contains(req.run_id)) return fail("That run is already running.");
  }
  auto key = TRY(read_keychain_secret(kDiRunnerKeyService, "runner-key:" + req.di_id));
  if (!key) return fail("This computer has no runner key for the D.I.");
  auto connector = connector_address(load_runtime_config().cloud_url);
  if (!connector) return fail("This build has no Tevra connector address.");
  std::optional<std::string> folder;
  if (req.use_project_folder) {
    auto config = TRY(di_runner_config_path(app));
    // A folder that is missing or no longer valid isn't an error: the run goes on without one.
    folder = TRY(stored_project_folder(config, req.di_id));
  }
  auto agent = TRY(find_claude_cli(req.claude_path));

  auto connector_file = TRY(write_connector_file(json_text(build_connector_config(*connector, *key, req.wake_id))));
  // For the failing exits below only; once the run is recorded, exit_waiter does this.
  const auto drop_connector_file = [&connector_file] {
    remove_connector_file(connector_file.path, connector_file.lock_fd);
  };

  int out_pipe[2];
  int err_pipe[2];
  // Several runs can be alive at once. Without close-on-exec, another agent could inherit this
  // run's write ends, and the readers wouldn't see the end of output until that agent ended too.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    drop_connector_file();
    return fail(kAgentNotInstalled);
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    drop_connector_file();
    return fail(kAgentNotInstalled);
  }
  const std::string workdir = folder ? *folder : std::filesystem::temp_directory_path().string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The child changes folder itself, as the working folder of this process is shared by all its
  // threads.
  posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so stop, time-out and exit end whatever the agent started too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const std::string program = agent.string();
  std::vector<std::string> args = build_agent_args(req, connector_file.path, folder);
  // The program must go in before the pointers are taken: an insert moves the strings, and a
  // pointer into a short one would then be stale.
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = agent_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawn returns the error number itself, so any value but 0 is a failure.
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    drop_connector_file();
    return fail(kAgentNotInstalled);
  }

  auto run = std::make_shared<DiRun>();
  run->child_pid = pid;
  run->connector_file = connector_file.path;
  // The run now carries the lock descriptor, which must stay open while the agent runs: closing it
  // would let a start-up sweep delete the file.
  run->connector_lock_fd = connector_file.lock_fd;
  {
    // runs is locked first and reporting inside it, in the same order as in the check above, so
    // that two starts can't block each other.
    auto runs = state->runs.lock();
    if (!runs) {
      // The start can't be recorded: end the child rather than leave it unowned.
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      drop_connector_file();
      return fail(runs.error());
    }
    (*runs)->emplace(req.run_id, run);
    (*state->reporting.lock_ignoring_poison())[req.run_id] = 1;
  }
  {
    std::lock_guard lock(state->waiters_mutex);
    // Counted before the thread exists, so that a wait for zero can't miss a waiter about to
    // start.
    ++state->active_waiters;
  }

  auto stop_readers = std::make_shared<std::atomic<bool>>(false);
  auto tail = std::make_shared<StderrTail>();
  Reader err_reader = start_reader([fd = err_pipe[0], tail, stop_readers] {
    read_output_lines(fd, *stop_readers, [&](std::string_view line) {
      std::lock_guard lock(tail->mutex);
      tail->lines.push_back(first_chars(line, 200));
      // A fourth line pushes out the oldest, so the last three are kept.
      if (tail->lines.size() > 3) tail->lines.pop_front();
    });
  });
  // Captures its own copy of the run id, because req is a reference that may be gone once this
  // function has returned. The descriptor now belongs to read_output_lines, which closes it.
  Reader out_reader = start_reader([fd = out_pipe[0], app = &app, run_id = req.run_id, state, stop_readers] {
    read_output_lines(fd, *stop_readers, [&](std::string_view line) {
      if (trim_unicode_whitespace(line).empty() || state->shutting_down) return;
      Json payload = Json::object();
      payload["runId"] = run_id;
      payload["line"] = std::string(line);
      app->emit("di-runner://line", payload);
    });
  });
  // A given time_limit replaces the request's minutes; otherwise 5 minutes become 300000 ms. The
  // deadline counts from here, after the spawn.
  const auto limit = time_limit.value_or(std::chrono::minutes(req.timeout_minutes));
  WaiterInput input{&app,  req.run_id, run, state, tail, std::chrono::steady_clock::now() + limit,
                    stop_readers, std::move(out_reader), std::move(err_reader)};
  // Detached, so nobody can join it; active_waiters and waiters_done take the place of a join.
  std::thread(exit_waiter, std::move(input)).detach();
  return {};
}

}  // namespace tevra
