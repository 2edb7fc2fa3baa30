/*
 * Runs agents from start to exit, with shell scripts in the agent's place, and checks the line and
 * exit events that come out. The fixture prepares an in-memory secret store holding a runner key,
 * a private runtime folder and the environment. A typical test writes its script with agent(),
 * starts it through the command and collects the events until the exit one. Two tests call
 * start_di_run directly instead, one to use a short time limit and one to inspect the runner state
 * at the moment the exit is sent. Waiting is done by polling or with a time limit, so a run that
 * hangs fails the test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "app/setup.h"
#include "app/setup_states.h"
#include "di_runner/run.h"
#include "di_runner/state.h"
#include "ipc/headless_test_app.h"
#include "mail/auth/keychain.h"
#include "platform/secret_backend.h"
#include "support/test_app.h"

namespace tevra {
namespace {

const std::string kRun = "11111111-2222-4333-8444-555555555555";
const std::string kDi = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kWake = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";

// Sets or unsets an environment variable for the length of a scope, then restores the old value,
// or unsets the variable if it had none. Instances for the same name must end in reverse order, as
// nested scopes do, or an outdated value comes back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied before the change below, which may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A real child stands in for the agent: a script named "claude".
class DiRunnerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the application starts, so the key written below goes to memory and not to the
    // user's keyring.
    set_secret_backend(make_memory_secret_backend());
    ASSERT_TRUE(test::start_headless(t.app()));
    root = std::filesystem::canonical(t.dir());
    runtime_dir = root / "runtime";
    std::filesystem::create_directories(runtime_dir);
    // The XDG rules ask for a runtime directory that only its owner can access.
    std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(root / "bin");
    // Stored under kDi alone. A request for another D.I. gets past the id check and then fails for
    // want of a key.
    ASSERT_TRUE(write_keychain_secret("app.tevra.di-runner", "runner-key:" + kDi, "rk_test_key"));
  }

  // Runs still going end here, and their waiters finish before the application goes.
  void TearDown() override { stop_states_at_exit(t.app()); }

  // Writes the script to the same path each time, so a second call replaces the agent for later
  // starts. The body sees the arguments of the agent as $1 and onwards.
  std::string agent(const std::string& body) {
    const auto path = root / "bin" / "claude";
    test::write_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  // Builds a request that passes the checks as it stands, so a test can spoil a single field. The
  // spaces around the prompt are deliberate: they show whether it reaches the agent untrimmed.
  Json request(const std::string& claude, int timeout = 5) {
    Json req = Json::object();
    req["runId"] = kRun;
    req["diId"] = kDi;
    req["wakeId"] = kWake;
    req["prompt"] = " do it ";
    req["timeoutMinutes"] = timeout;
    req["claudePath"] = claude;
    Json args = Json::object();
    args["req"] = req;
    return args;
  }

  // The events written so far, waiting (at most 10 s) for the run's exit event.
  std::vector<Json> events_until_exit() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      std::vector<Json> events;
      bool exited = false;
      // Each round parses the output again from its beginning, so the result holds the run's
      // earlier events too, in the order they were written. Callers take the last one as the exit
      // event.
      for (const auto& line : t.lines()) {
        auto j = Json::parse(line);
        if (j["event"] == "di-runner://exit") exited = true;
        events.push_back(j);
      }
      if (exited) return events;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // This failure doesn't end the test, and the list returned is empty. Callers must check for
    // that before they use back().
    ADD_FAILURE() << "no exit event";
    return {};
  }

  // Declared before the environment members, so it is built before they change the environment and
  // destroyed after they restore it. SetUp runs once all of them exist, so the application already
  // starts with these values.
  test::HeadlessTestApp t;
  std::filesystem::path root;
  std::filesystem::path runtime_dir;
  // The slash at the end is deliberate: the connector address expected below has a single slash
  // after the host.
  ScopedEnv cloud{"TEVRA_SUPABASE_URL", "https://proj.supabase.co/"};
  // Unset while the fixture starts its application, which keeps the start-up away from the user's
  // real runtime folder. Each test then points it at runtime_dir.
  ScopedEnv xdg_runtime{"XDG_RUNTIME_DIR", std::nullopt};
  // Present in the application's environment so that a script can show whether it is passed on to
  // the agent.
  ScopedEnv secret{"TEVRA_EMAIL_GOOGLE_CLIENT_SECRET", "must-not-leak"};
};

TEST_F(DiRunnerStart, a_run_streams_its_lines_and_reports_its_exit) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.string());
  const std::string claude = agent(
      "for a in \"$@\"; do echo \"arg:$a\"; done\n"
      "cat \"$7\"; echo\n"
      "pwd\n"
      "echo \"secret:$TEVRA_EMAIL_GOOGLE_CLIENT_SECRET\"\n"
      "echo '   '\n"
      "printf 'crlf\\r\\n'\n"
      "echo 'err one' >&2; echo 'err two' >&2; echo 'err three' >&2; echo 'err four' >&2\n"
      "exit 3");
  ASSERT_EQ(*t.call("di_runner_start", request(claude)), Json(nullptr));
  auto events = events_until_exit();
  ASSERT_FALSE(events.empty());
  std::vector<std::string> lines;
  for (const auto& e : events) {
    if (e["event"] == "di-runner://line") {
      EXPECT_EQ(e["payload"]["runId"], kRun);
      lines.push_back(e["payload"]["line"].get<std::string>());
    }
  }
  // 14 arguments at 0 to 13, the connector file's text at 14, the working folder at 15, the secret
  // at 16 and the crlf line at 17 make 18. What the script writes to the error output is not among
  // them. The script's $7 is lines[6], as the list counts from zero.
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0], "arg:-p");
  EXPECT_EQ(lines[1], "arg: do it ");  // the prompt untrimmed
  const std::string file_prefix = "arg:" + (runtime_dir / "tevra-di-runner" / "mcp-").string();
  EXPECT_TRUE(lines[6].starts_with(file_prefix) && lines[6].ends_with(".json")) << lines[6];
  // 36 characters for a UUID and 5 for ".json".
  EXPECT_EQ(lines[6].size(), file_prefix.size() + 36 + 5);
  EXPECT_EQ(lines[11], "arg:");  // no project folder: an empty tool list
  EXPECT_EQ(lines[13], "arg:mcp__tevra__*");
  EXPECT_EQ(lines[14],
            R"({"mcpServers":{"tevra":{"headers":{"Authorization":"Bearer rk_test_key","x-tevra-wake-id":")" + kWake +
                R"("},"type":"http","url":"https://proj.supabase.co/functions/v1/tevra-mcp"}}})");
  // With no project folder picked, the agent works in the temporary directory.
  EXPECT_EQ(lines[15], std::filesystem::temp_directory_path().string());
  EXPECT_EQ(lines[16], "secret:");
  EXPECT_EQ(lines[17], "crlf");  // the blank line was skipped, the carriage return removed

  const Json& exit_event = events.back();
  EXPECT_EQ(exit_event["event"], "di-runner://exit");
  // The error is made of the last three error lines joined by spaces. The script writes four, so
  // "err one" is dropped.
  EXPECT_EQ(json_text(exit_event["payload"]), R"({"runId":")" + kRun +
                                                  R"(","code":3,"timedOut":false,"killed":false,"error":"err two err three err four"})");
  // The connector file is gone, the run left the state, and its id can start again.
  EXPECT_TRUE(std::filesystem::is_empty(runtime_dir / "tevra-di-runner"));
  struct stat st {};
  ASSERT_EQ(::stat((runtime_dir / "tevra-di-runner").c_str(), &st), 0);
  // The mask leaves only the permission bits: nobody but the owner may enter the folder that holds
  // the key.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE((*t.app().states().get<DiRunnerState>()->runs.lock())->empty());
}

TEST_F(DiRunnerStart, stop_kills_the_run_and_its_exit_says_so) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.string());
  // The background sleep inherits the output pipe. If only the main process were killed, the pipe
  // would stay open for 30 seconds, longer than the 10 that events_until_exit() waits.
  const std::string claude = agent("echo started\nsleep 30 &\nexec sleep 30");
  ASSERT_EQ(*t.call("di_runner_start", request(claude)), Json(nullptr));
  // The first run sleeps for 30 seconds, so its id is surely still taken here.
  EXPECT_EQ(t.call("di_runner_start", request(claude)).error(), "That run is already running.");
  // Wait for the agent to be up.
  for (int i = 0; i < 500 && t.lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*t.call("di_runner_stop", Json::parse(R"({"runId":")" + kRun + R"("})")), Json(true));
  auto events = events_until_exit();
  ASSERT_FALSE(events.empty());
  const Json& payload = events.back()["payload"];
  EXPECT_EQ(payload["killed"], true);
  EXPECT_EQ(payload["timedOut"], false);
  EXPECT_EQ(payload["code"], 1);  // the code a stop reports
  // Once reported, the id starts again.
  const std::string quick = agent("exit 0");
  EXPECT_EQ(*t.call("di_runner_start", request(quick)), Json(nullptr));
}

// True once `pid` has ended (gone, or a zombie waiting for whoever adopted it).
bool process_ended(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return true;
  // The second field is the program's name in parentheses and may itself hold spaces or a ')', so
  // the search starts from the end. The state letter is two characters further on: in "1234
  // (sleep) Z 1" that is Z, a zombie. X means dead.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'Z' || text[close + 2] == 'X');
}

TEST_F(DiRunnerStart, what_the_agent_left_running_ends_with_the_run) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.string());
  const auto pid_file = root / "background.pid";
  // The child's output goes to /dev/null, so it doesn't hold the run's pipes open and the agent's
  // own exit is seen at once. The child would go on for 1000 seconds unless the run ended it.
  const std::string claude =
      agent("sleep 1000 >/dev/null 2>&1 &\necho $! > '" + pid_file.string() + "'\necho done\nexit 0");
  ASSERT_EQ(*t.call("di_runner_start", request(claude)), Json(nullptr));
  auto events = events_until_exit();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["payload"]["code"], 0);
  std::string pid = test::read_file(pid_file);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  ASSERT_FALSE(pid.empty());
  bool ended = false;
  // Polls for up to 10 seconds, as the child may end a little after the exit event.
  for (int i = 0; i < 500 && !(ended = process_ended(pid)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Keeps a failed test from leaving the sleeper behind.
  if (!ended) ::kill(std::stoi(pid), SIGKILL);
  EXPECT_TRUE(ended) << "the agent's background child " << pid << " lives on";
}

// Sees the exit event as it is sent, with what the runner state held at that moment.
class ExitWatchApp : public test::TestApp {
 public:
  // Called by whichever thread sends the event, so it reads the state at that very moment. A check
  // made after wait_exit() could pass even if the id were freed only later.
  void emit(std::string_view name, const Json& payload) override {
    if (name != "di-runner://exit") return;
    std::lock_guard lock(mutex);
    const std::string id = payload["runId"];
    // The id must be in neither collection: one holds runs still going, the other those whose exit
    // is being reported.
    id_free = !state->reporting.lock_ignoring_poison()->contains(id) && !(*state->runs.lock())->contains(id);
    exit_payload = payload;
    done.notify_all();
  }
  // Waits at most 10 seconds and answers false if no exit came. The payload is null until emit()
  // stores it, so an event sent before the wait begins is not missed.
  bool wait_exit() {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, std::chrono::seconds(10), [&] { return !exit_payload.is_null(); });
  }

  std::shared_ptr<DiRunnerState> state = std::make_shared<DiRunnerState>();
  std::mutex mutex;
  std::condition_variable done;
  Json exit_payload;
  bool id_free = false;
};

TEST_F(DiRunnerStart, the_run_id_is_free_when_its_exit_is_sent) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.string());
  const std::string claude = agent("exit 0");
  ExitWatchApp app;
  // Takes the inner "req" object, since no command unwraps the arguments here.
  auto req = read_start_request(request(claude)["req"]);
  ASSERT_TRUE(req.has_value());
  ASSERT_TRUE(start_di_run(app, app.state, *req).has_value());
  ASSERT_TRUE(app.wait_exit());
  EXPECT_TRUE(app.id_free);  // a page that restarts on the exit event is not refused
  EXPECT_EQ(app.exit_payload["code"], 0);
  // This run lives in the test's own state, not the one TearDown stops, so it has to be wound up
  // before app is destroyed.
  stop_all_di_runs(*app.state);
}

TEST_F(DiRunnerStart, an_endless_line_is_cut_and_its_rest_dropped) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.string());
  // Sends 3,000,000 letters with no line break, well over 1 MiB (1,048,576). The first echo then
  // ends that line.
  const std::string claude = agent("head -c 3000000 /dev/zero | tr '\\0' a\necho\necho after");
  ASSERT_EQ(*t.call("di_runner_start", request(claude)), Json(nullptr));
  auto events = events_until_exit();
  std::vector<std::string> lines;
  for (const auto& e : events) {
    if (e["event"] == "di-runner://line") lines.push_back(e["payload"]["line"].get<std::string>());
  }
  // The remaining 1,951,424 letters must not turn up as lines of their own, and the next line must
  // arrive whole.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(1024 * 1024, 'a') + " [line cut: longer than 1 MiB]");
  EXPECT_EQ(lines[1], "after");
}

TEST_F(DiRunnerStart, connector_files_nobody_holds_are_removed_at_start_up) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.string());
  const auto folder = runtime_dir / "tevra-di-runner";
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  // The two connector files differ only in whether someone holds a lock on them. The text file
  // shows that other names in the folder are left alone.
  const auto stale = folder / "mcp-6f1c2b1e-0000-4000-8000-000000000001.json";
  const auto held = folder / "mcp-6f1c2b1e-0000-4000-8000-000000000002.json";
  const auto other = folder / "notes.txt";
  for (const auto& f : {stale, held, other}) test::write_file(f, R"({"mcpServers":{}})");
  // A run of another running instance keeps its file locked.
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Such a lock belongs to this one opening of the file, so it conflicts with a lock tried through
  // another opening even within the same process. That lets the test stand in for a second
  // instance.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  test::HeadlessTestApp next;
  ASSERT_TRUE(test::start_headless(next.app()));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(held));
  EXPECT_TRUE(std::filesystem::exists(other));
  ::close(fd);

  // A live run's own file survives another start and goes with the run; a released one goes.
  const std::string claude = agent("echo up\nexec sleep 30");
  ASSERT_EQ(*t.call("di_runner_start", request(claude)), Json(nullptr));
  for (int i = 0; i < 500 && t.lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  test::HeadlessTestApp another;
  ASSERT_TRUE(test::start_headless(another.app()));
  // Counted rather than looked up, because the test doesn't know the name given to the live run's
  // file.
  std::size_t connector_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    connector_files += e.path().filename().string().starts_with("mcp-") ? 1 : 0;
  }
  EXPECT_EQ(connector_files, 1u);  // the run's own; the other one's lock was given up
  EXPECT_FALSE(std::filesystem::exists(held));
  EXPECT_EQ(*t.call("di_runner_stop", Json::parse(R"({"runId":")" + kRun + R"("})")), Json(true));
  // Called for the wait alone, so that the run has reported its exit before the test ends.
  events_until_exit();
}

TEST_F(DiRunnerStart, a_run_past_its_time_is_ended) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.string());
  const std::string claude = agent("exec sleep 30");
  auto state = t.app().states().get<DiRunnerState>();
  auto req = read_start_request(request(claude)["req"]);
  ASSERT_TRUE(req.has_value());
  // Passes its own limit of 200 ms, because the shortest a request can ask for is one minute.
  ASSERT_TRUE(start_di_run(t.app(), state, *req, std::chrono::milliseconds(200)).has_value());
  auto events = events_until_exit();
  ASSERT_FALSE(events.empty());
  // A timeout has no exit code and is not marked as killed, whereas a stopped run reports code 1
  // and killed.
  EXPECT_EQ(json_text(events.back()["payload"]),
            R"({"runId":")" + kRun + R"(","code":null,"timedOut":true,"killed":false,"error":null})");
}

TEST_F(DiRunnerStart, requests_are_checked_in_order_before_anything_starts) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.string());
  const std::string claude = agent("echo should-not-run");
  // Each case starts from a fresh valid request and changes only what it is about.
  auto with = [&](const std::function<void(Json&)>& change) {
    Json args = request(claude);
    change(args["req"]);
    return args;
  };
  // The first case is wrong in two ways, and the id message shows that ids are checked before the
  // timeout. A timeout of -1 fails earlier still, while the arguments are read, so its message
  // differs from the one for 0 and 121. The last case has a valid D.I. id for which no key is
  // stored.
  const std::pair<Json, std::string> cases[] = {
      {with([](Json& r) { r["runId"] = "nope"; r["timeoutMinutes"] = 0; }), "Run, D.I. and wake ids must be UUIDs."},
      {with([](Json& r) { r["wakeId"] = "{" + kWake.substr(1) + "}"; }), "Run, D.I. and wake ids must be UUIDs."},
      {with([](Json& r) { r["prompt"] = " \n\t"; }), "The first message must be 1 to 20000 bytes."},
      {with([](Json& r) { r["prompt"] = std::string(20001, 'a'); }), "The first message must be 1 to 20000 bytes."},
      // A NUL would end the argument: the agent would run on "summarise" alone.
      {with([](Json& r) { r["prompt"] = "summarise" + std::string(1, '\0') + " then delete everything"; }),
       "The first message can't hold a NUL character."},
      {with([](Json& r) { r["resumeSessionId"] = ""; }), "That isn't a session id."},
      {with([](Json& r) { r["resumeSessionId"] = "-abc"; }), "That isn't a session id."},
      {with([](Json& r) { r["resumeSessionId"] = std::string(101, 'a'); }), "That isn't a session id."},
      {with([](Json& r) { r["timeoutMinutes"] = 0; }), "The timeout must be 1 to 120 minutes."},
      {with([](Json& r) { r["timeoutMinutes"] = 121; }), "The timeout must be 1 to 120 minutes."},
      {with([](Json& r) { r["timeoutMinutes"] = -1; }),
       "invalid args `req` for command `di_runner_start`: invalid value: integer `-1`, expected u32"},
      {with([](Json& r) { r["claudePath"] = "claude"; }),
       "Claude Code's path must be an absolute path to the claude program."},
      // Cut at the NUL, the path would name the script itself: another program than the one given.
      {with([&](Json& r) { r["claudePath"] = claude + std::string(1, '\0') + "/claude"; }),
       "Claude Code's path must be an absolute path to the claude program."},
      {with([](Json& r) { r["diId"] = "7c9e6679-7425-40de-944b-e07fc1f90ae7"; }),
       "This computer has no runner key for the D.I."},
  };
  for (const auto& [args, error] : cases) {
    auto r = t.call("di_runner_start", args);
    ASSERT_FALSE(r.has_value()) << args.dump();
    EXPECT_EQ(r.error(), error) << args.dump();
  }
  {
    // An address is set here, yet the answer is the same as for none: not every URL is taken as
    // the connector's.
    ScopedEnv no_cloud("TEVRA_SUPABASE_URL", "https://example.com");
    EXPECT_EQ(t.call("di_runner_start", request(claude)).error(), "This build has no Tevra connector address.");
  }
  {
    ScopedEnv path("PATH", (root / "runtime").string());
    ScopedEnv home("HOME", std::nullopt);
    // A blank path makes the runner look for the program itself. PATH and HOME can be redirected
    // but these two places can't, so the check is skipped on a computer that has the program
    // there.
    if (!std::filesystem::exists("/usr/local/bin/claude") && !std::filesystem::exists("/opt/homebrew/bin/claude")) {
      EXPECT_EQ(t.call("di_runner_start", with([](Json& r) { r["claudePath"] = "   "; })).error(),
                "Claude Code isn't installed on this computer.");
    }
  }
  EXPECT_FALSE(std::filesystem::exists(runtime_dir / "tevra-di-runner"));  // nothing was written
  EXPECT_TRUE(t.lines().empty());                                           // nothing ran
}

}  // namespace
}  // namespace tevra
