/*
 * Exercises the commands that store and forget runner keys, clear a project folder, stop runs and
 * ask the agent program for its version. Keys go to an in-memory store, except in one test that
 * points the Secret Service backend at a bus that doesn't exist. The tests for stopping start no
 * agent: they place a run with a real sleeping child in the DiRunnerState that the commands use,
 * then look at how the child ended. Where a command must leave something alone, the keychain entry
 * or the file is read directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/setup.h"
#include "app/setup_states.h"
#include "di_runner/project_folders.h"
#include "di_runner/runner_key.h"
#include "di_runner/state.h"
#include "ipc/headless_test_app.h"
#include "mail/auth/keychain.h"
#include "platform/linux/libsecret_backend.h"
#include "platform/secret_backend.h"

namespace tevra {
namespace {

const std::string kDiId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Written in capitals on purpose: storing a key under it shows that ids are accepted in upper case
// too.
const std::string kOtherId = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

class DiRunnerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the application starts, so the tests leave the user's own keyring alone.
    set_secret_backend(make_memory_secret_backend());
    ASSERT_TRUE(test::start_headless(t.app()));
  }
  Json args(const std::string& text) { return Json::parse(text); }
  std::filesystem::path config() { return t.app().data_root() / "di-runner.json"; }

  test::HeadlessTestApp t;
};

TEST_F(DiRunnerCommands, runner_keys_are_stored_trimmed_checked_and_forgotten) {
  const std::string id_arg = R"({"diId":")" + kDiId + R"("})";
  EXPECT_EQ(*t.call("di_runner_has_key", args(id_arg)), Json(false));
  ASSERT_TRUE(t.call("di_runner_set_key", args(R"({"diId":")" + kDiId + R"(","key":"  rk_live_123\n"})")));
  // Read from the store itself, because has_key answers only yes or no and would not show whether
  // the spaces and the line break were removed.
  EXPECT_EQ(*read_keychain_secret("app.tevra.di-runner", "runner-key:" + kDiId), "rk_live_123");
  EXPECT_EQ(*t.call("di_runner_has_key", args(id_arg)), Json(true));
  EXPECT_EQ(*t.call("di_runner_forget_key", args(id_arg)), Json(nullptr));
  EXPECT_EQ(*t.call("di_runner_has_key", args(id_arg)), Json(false));
  EXPECT_EQ(*t.call("di_runner_forget_key", args(id_arg)), Json(nullptr));  // nothing left: still fine
}

// No Secret Service to ask: no key is present, and storing one says so.
TEST(DiRunnerKeysWithoutKeyring, has_key_answers_false_and_set_key_fails_plainly) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tevra-test-bus", 1);
  // Made after the bus address was changed, so it has no real session bus to talk to.
  set_secret_backend(make_libsecret_backend());
  test::HeadlessTestApp t;
  ASSERT_TRUE(test::start_headless(t.app()));
  const Json id_arg = {{"diId", kDiId}};
  auto has = t.call("di_runner_has_key", id_arg);
  // An unreachable keyring must read as "no key", not as a failed command.
  ASSERT_TRUE(has.has_value()) << has.error();
  EXPECT_EQ(*has, Json(false));
  EXPECT_EQ(t.call("di_runner_set_key", {{"diId", kDiId}, {"key", "rk"}}).error(), "failed to write keychain secret");
  EXPECT_EQ(*t.call("di_runner_forget_key", id_arg), Json(nullptr));
  // The backend stays in place beyond this test, so the memory store is put back for whatever runs
  // next.
  set_secret_backend(make_memory_secret_backend());
}

TEST_F(DiRunnerCommands, set_key_refuses_what_is_not_a_runner_key) {
  // An empty second string means the key is accepted. The limit lies between 200 and 201
  // characters, and letters outside ASCII are allowed, but white space and control characters
  // inside the key are not, in ASCII or beyond it.
  const std::pair<std::string, std::string> cases[] = {
      {"", "That isn't a runner key."},
      {"   ", "That isn't a runner key."},
      {"ab cd", "That isn't a runner key."},
      {"ab\tcd", "That isn't a runner key."},
      {"ab\u00a0cd", "That isn't a runner key."},    // no-break space
      {"ab\u3000cd", "That isn't a runner key."},    // ideographic space
      {"ab\u0085cd", "That isn't a runner key."},    // C1 control
      {"ab\u007fcd", "That isn't a runner key."},
      {std::string(201, 'k'), "That isn't a runner key."},
      {std::string(200, 'k'), ""},
      {"\u00e9\u00e9", ""},
  };
  for (const auto& [key, error] : cases) {
    Json a = Json::object();
    a["diId"] = kOtherId;
    a["key"] = key;
    auto r = t.call("di_runner_set_key", a);
    if (error.empty()) {
      EXPECT_TRUE(r.has_value()) << key;
    } else {
      ASSERT_FALSE(r.has_value()) << key;
      EXPECT_EQ(r.error(), error) << key;
    }
  }
  for (const char* command : {"di_runner_set_key", "di_runner_has_key", "di_runner_forget_key", "di_runner_clear_folder"}) {
    // The last group has 11 digits instead of 12. All four commands get the same arguments,
    // including a "key" that only one of them needs, and must complain about the id alone.
    auto r = t.call(command, args(R"({"diId":"0f8fad5b-d9cb-469f-a165-70867728950","key":"k"})"));
    ASSERT_FALSE(r.has_value()) << command;
    EXPECT_EQ(r.error(), "The D.I. id must be a UUID.") << command;
  }
}

TEST_F(DiRunnerCommands, clear_folder_removes_one_entry_and_rewrites_only_then) {
  const std::string clear_arg = R"({"diId":")" + kDiId + R"("})";
  // No file: nothing to remove, and no file is created.
  EXPECT_EQ(*t.call("di_runner_clear_folder", args(clear_arg)), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(config()));

  // Two entries, so that the clear can be seen to remove one and keep the other, with its id still
  // in capitals.
  ASSERT_TRUE(save_project_folders(config(), {{kDiId, "/home/u/a"}, {kOtherId, "/home/u/b"}}));
  // Only the owner may read or write the file.
  EXPECT_EQ(std::filesystem::status(config()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(*t.call("di_runner_clear_folder", args(clear_arg)), Json(nullptr));
  auto left = read_project_folders(config());
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(*left, (ProjectFolders{{kOtherId, "/home/u/b"}}));
  EXPECT_FALSE(std::filesystem::exists(config().string() + ".tmp"));

  // An id without an entry leaves the file as it was (same bytes, same inode).
  struct stat before {};
  // The inode is compared as well as the text: a save that replaces the file through a temporary
  // one would give it a new inode even if the bytes were the same.
  ASSERT_EQ(::stat(config().c_str(), &before), 0);
  const std::string text = test::read_file(config());
  EXPECT_EQ(*t.call("di_runner_clear_folder", args(clear_arg)), Json(nullptr));
  struct stat after {};
  ASSERT_EQ(::stat(config().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(test::read_file(config()), text);
}

TEST_F(DiRunnerCommands, a_damaged_configuration_file_is_reported_and_kept) {
  // Three kinds of damage: text that isn't JSON, JSON that isn't an object, and an object whose
  // value isn't a string. In the first, the opening n could begin null, so the error falls on the
  // second character.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "Couldn't read the project folders: expected ident at line 1 column 2"},
      {R"(["a"])", "Couldn't read the project folders: invalid type: sequence, expected a map at line 1 column 5"},
      {R"({"a":1})", "Couldn't read the project folders: invalid type: integer `1`, expected a string at line 1 column 7"},
  };
  for (const auto& [content, error] : cases) {
    test::write_file(config(), content);
    auto r = t.call("di_runner_clear_folder", args(R"({"diId":")" + kDiId + R"("})"));
    ASSERT_FALSE(r.has_value()) << content;
    EXPECT_EQ(r.error(), error);
    // The command has failed, and the content must still be there byte for byte for the user to
    // repair.
    EXPECT_EQ(test::read_file(config()), content);
  }
}

// A real child in its own process group, as the runner starts agents.
pid_t spawn_sleeper() {
  // Both the child and the parent set the process group. Whichever gets there first, the group
  // exists when this function returns, so a signal sent to the whole group straight away finds it.
  // The caller has to collect the child.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return pid;
}

// Waits up to 5 s for the child to end; its wait status, or -1.
int reap(pid_t pid) {
  // Asks without blocking, 500 times at 10 ms. A child still alive after that is killed with its
  // group and collected, so a failed test leaves no process behind.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST_F(DiRunnerCommands, stop_ends_the_run_and_forgets_it) {
  auto state = t.app().states().get<DiRunnerState>();
  auto run = std::make_shared<DiRun>();
  // The child belongs to the test process, so the test can collect it and read how it ended.
  run->child_pid = spawn_sleeper();
  ASSERT_GT(run->child_pid, 0);
  (*state->runs.lock())->emplace(kDiId, run);

  const std::string stop_arg = R"({"runId":")" + kDiId + R"("})";
  EXPECT_EQ(*t.call("di_runner_stop", args(stop_arg)), Json(true));
  // This works only because the stop command signals the child and doesn't collect it. Had it done
  // so, waitpid would find no such child and reap() would answer -1.
  const int status = reap(run->child_pid);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_TRUE((*state->runs.lock())->empty());
  // Stopping a run that is no longer known is not an error; the answer is just false.
  EXPECT_EQ(*t.call("di_runner_stop", args(stop_arg)), Json(false));

  // With the lock marked as left by a failed holder, the command must report an error. Answering
  // false would claim that no such run exists.
  state->runs.poison_for_test();
  auto r = t.call("di_runner_stop", args(stop_arg));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
}

TEST_F(DiRunnerCommands, exit_clean_up_ends_every_run_and_deletes_its_connector_file) {
  auto state = t.app().states().get<DiRunnerState>();
  std::vector<pid_t> pids;
  for (const auto& id : {kDiId, kOtherId}) {
    auto run = std::make_shared<DiRun>();
    run->child_pid = spawn_sleeper();
    run->connector_file = t.dir() / ("mcp-" + id + ".json");
    test::write_file(run->connector_file, "{}");
    // Noted separately, since the clean-up empties the map of runs.
    pids.push_back(run->child_pid);
    (*state->runs.lock())->emplace(id, run);
  }
  // Must end both runs before it returns, as the checks below don't wait.
  stop_states_at_exit(t.app());
  EXPECT_TRUE((*state->runs.lock())->empty());
  // Signal 0 only asks whether the process exists. A killed child that nobody has collected still
  // counts as existing, so -1 shows that the clean-up also waited for it, unlike the stop command.
  for (pid_t pid : pids) EXPECT_EQ(::kill(pid, 0), -1) << "child " << pid << " still exists";
  EXPECT_FALSE(std::filesystem::exists(t.dir() / ("mcp-" + kDiId + ".json")));
  EXPECT_FALSE(std::filesystem::exists(t.dir() / ("mcp-" + kOtherId + ".json")));
}

TEST_F(DiRunnerCommands, check_answers_the_agents_version_or_why_not) {
  const auto bin = std::filesystem::canonical(t.dir()) / "bin";
  std::filesystem::create_directories(bin);
  // echo ends the version with a line break, which the expected answer doesn't have.
  test::write_file(bin / "claude", "#!/bin/sh\necho '9.9.9 (Claude Code)'\n");
  std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
  Json a = Json::object();
  a["claudePath"] = (bin / "claude").string();
  EXPECT_EQ(*t.call("di_runner_check", a), Json("9.9.9 (Claude Code)"));
  // A bare program name is refused even though it isn't blank; it is not looked up in PATH.
  a["claudePath"] = "claude";
  EXPECT_EQ(t.call("di_runner_check", a).error(), "Claude Code's path must be an absolute path to the claude program.");
  // A value of the wrong type is turned down while the arguments are read, so the message names
  // the argument and the command instead of the path rule.
  a["claudePath"] = 5;
  EXPECT_EQ(t.call("di_runner_check", a).error(),
            "invalid args `claudePath` for command `di_runner_check`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace tevra
