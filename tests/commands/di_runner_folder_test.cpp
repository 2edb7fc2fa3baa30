/*
 * Checks which folder paths may be tied to a D.I. id, how the pick, read and clear commands keep
 * that choice in di-runner.json, and what name the computer reports. The path rule is tried alone
 * first, then through validation against real folders, then through the commands. The folder
 * dialog is fed a list of scripted answers that are used up in order, so the order of the picks in
 * a test matters. The file on disk is compared as well, because a command's own answer would not
 * show a lost or overwritten entry.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include "app/setup.h"
#include "app/setup_states.h"
#include "di_runner/device.h"
#include "di_runner/project_folders.h"
#include "ipc/headless_test_app.h"

namespace tevra {
namespace {

const std::string kDiId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The length limit is 1000 characters: "/" plus 999 letters passes, "/" plus 1000 does not.
// Accented letters and signs such as # & @ pass, while a space, a no-break space, a tab and a C1
// control are refused.
TEST(ProjectFolders, the_path_rule_refuses_what_would_change_the_permission_text) {
  const std::pair<std::string, bool> cases[] = {
      {"/home/u/project", true},
      {"/home/u/#proj&x@y-z", true},
      {"/home/u/\u00e9t\u00e9", true},
      {"/" + std::string(999, 'a'), true},
      {"/" + std::string(1000, 'a'), false},
      {"", false},
      {"/home/u/my project", false},
      {"/home/u/a\u00a0b", false},
      {"/home/u/a\tb", false},
      {"/home/u/a\u0085b", false},
      {"C:\\Users\\u", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_plain_folder_path(text), ok) << text;
  // Each character sits in the middle of a path that would otherwise pass, so only the character
  // itself can cause the refusal.
  for (char c : std::string("(),*?[]{}\"'\\")) {
    EXPECT_FALSE(is_plain_folder_path(std::string("/home/u/a") + c + "b")) << c;
  }
}

TEST(ProjectFolders, validation_answers_the_canonical_folder_or_a_message) {
  test::TempDir dir;
  // The temporary directory may itself be reached through a link. Without this the expected paths
  // could differ from the canonical ones that validation answers.
  const auto root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "proj");
  std::filesystem::create_directories(root / "bad name");
  test::write_file(root / "file", "x");
  // The name "badlink" is plain, but its target holds a space. The pair of links shows that the
  // rule is applied to the resolved folder, not just to the text that was given.
  std::filesystem::create_directory_symlink(root / "proj", root / "link");
  std::filesystem::create_directory_symlink(root / "bad name", root / "badlink");
  const std::pair<std::string, std::string> cases[] = {
      {(root / "proj").string(), (root / "proj").string()},
      {(root / "proj/../proj/").string(), (root / "proj").string()},
      {(root / "link").string(), (root / "proj").string()},
      {(root / "badlink").string(), kFolderPathNotPlain},
      {(root / "bad name").string(), kFolderPathNotPlain},
      {"relative/proj", kFolderNotUsable},
      {"/", kFolderNotUsable},
      {(root / "file").string(), kFolderNotUsable},
      {(root / "missing").string(), kFolderNotUsable},
  };
  for (const auto& [text, expected] : cases) {
    auto r = validate_project_folder(text);
    // The canonical path and the message are both strings, so one comparison covers both outcomes:
    // an unexpected success shows up as a path where a message was due.
    EXPECT_EQ(r ? *r : r.error(), expected) << text;
  }
}

TEST(ProjectFolders, pick_stores_the_chosen_folder_and_folder_reads_it_back) {
  test::TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "one");
  std::filesystem::create_directories(root / "two");
  std::filesystem::create_directories(root / "with space");
  // One answer is taken for each dialog opened: cancel, "one", the refused "with space", then
  // "two". A pick added in the middle would shift those after it.
  test::HeadlessTestApp t(2, {"cancel", (root / "one").string(), (root / "with space").string(), (root / "two").string()});
  const Json id_arg = Json::parse(R"({"diId":")" + kDiId + R"("})");
  const auto config = t.app().data_root() / "di-runner.json";

  // A bad id opens no dialog: the first scripted answer is still there for the next pick.
  EXPECT_EQ(t.call("di_runner_pick_folder", Json::parse(R"({"diId":"nope"})")).error(), "The D.I. id must be a UUID.");
  EXPECT_EQ(*t.call("di_runner_pick_folder", id_arg), Json(nullptr));  // cancelled
  EXPECT_FALSE(std::filesystem::exists(config));
  EXPECT_EQ(*t.call("di_runner_folder", id_arg), Json(nullptr));

  EXPECT_EQ(*t.call("di_runner_pick_folder", id_arg), Json((root / "one").string()));
  EXPECT_EQ(*t.call("di_runner_folder", id_arg), Json((root / "one").string()));
  // This pick gets the folder with a space. The read that follows proves that a refused choice
  // leaves the earlier one in place.
  EXPECT_EQ(t.call("di_runner_pick_folder", id_arg).error(), kFolderPathNotPlain);
  EXPECT_EQ(*t.call("di_runner_folder", id_arg), Json((root / "one").string()));
  EXPECT_EQ(*t.call("di_runner_pick_folder", id_arg), Json((root / "two").string()));  // replaces

  // A folder gone since it was picked reads as none; its entry stays.
  std::filesystem::remove(root / "two");
  EXPECT_EQ(*t.call("di_runner_folder", id_arg), Json(nullptr));
  // Read straight from the file, because the command hides an entry whose folder is missing.
  EXPECT_EQ(read_project_folders(config)->at(kDiId), (root / "two").string());
}

TEST(ProjectFolders, a_damaged_file_is_never_overwritten_by_a_pick) {
  test::TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  test::HeadlessTestApp t(2, {root.string()});
  const auto config = t.app().data_root() / "di-runner.json";
  // The text stops right after the colon, its fifth character, which is where the expected message
  // places the error.
  test::write_file(config, "{\"a\":");
  auto r = t.call("di_runner_pick_folder", Json::parse(R"({"diId":")" + kDiId + R"("})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Couldn't read the project folders: EOF while parsing a value at line 1 column 5");
  EXPECT_EQ(test::read_file(config), "{\"a\":");
  // A leftover temporary file does not stop the next save.
  test::write_file(config.string() + ".tmp", "junk");
  ASSERT_TRUE(save_project_folders(config, {{"k", "/v"}}));
  EXPECT_EQ(test::read_file(config), R"({"k":"/v"})");
}

// Picks run on the task runtime while clears run on the main thread: each change is kept, and
// none fails on the other's temporary file.
TEST(ProjectFolders, picks_and_clears_at_the_same_time_keep_every_change) {
  test::TempDir dir;
  const auto root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(root / "old");
  std::filesystem::create_directories(root / "new");
  constexpr int kEach = 40;
  // Builds 36 characters plus the ending NUL, hence 37. The kinds 'a' and 'b' are hexadecimal
  // digits, so the ids stay valid UUIDs: kind 'a' with 7 gives
  // a0000007-d9cb-469f-a165-70867728950e.
  auto id = [](char kind, int i) {
    char text[37];
    std::snprintf(text, sizeof text, "%c%07d-d9cb-469f-a165-70867728950e", kind, i);
    return std::string(text);
  };
  // All 40 answers are the same folder, so it doesn't matter which pick is served first.
  test::HeadlessTestApp t(4, std::vector<std::string>(kEach, (root / "new").string()));
  const auto config = t.app().data_root() / "di-runner.json";
  ProjectFolders before;
  // The entries to be cleared use other ids than those to be picked. A write based on an outdated
  // read would therefore either bring back an 'a' entry or lose a 'b' entry.
  for (int i = 0; i < kEach; ++i) before[id('a', i)] = (root / "old").string();
  ASSERT_TRUE(di_runner_config_path(t.app()));
  ASSERT_TRUE(save_project_folders(config, before));

  std::vector<std::future<Result<Json>>> picks;
  for (int i = 0; i < kEach; ++i)
    picks.push_back(std::async(std::launch::async, [&, i] {
      // The index is captured by value, since the loop goes on changing its own copy while this
      // thread runs.
      return t.call("di_runner_pick_folder", {{"diId", id('b', i)}}, std::chrono::seconds(60));
    }));
  std::vector<std::string> clear_errors;
  for (int i = 0; i < kEach; ++i)
    if (auto cleared = t.call("di_runner_clear_folder", {{"diId", id('a', i)}}); !cleared)
      clear_errors.push_back(cleared.error());
  // Each pick must be finished before the file is read below, or entries still on their way would
  // look lost.
  for (auto& pick : picks) {
    auto r = pick.get();
    EXPECT_TRUE(r) << r.error();
  }
  EXPECT_EQ(clear_errors, std::vector<std::string>{});
  ProjectFolders expected;
  for (int i = 0; i < kEach; ++i) expected[id('b', i)] = (root / "new").string();
  auto after = read_project_folders(config);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, expected);
  EXPECT_FALSE(std::filesystem::exists(config.string() + ".tmp"));
}

// The device name: environment first, cleaned up, never empty.
TEST(DeviceName, is_cleaned_and_never_empty) {
  const char* saved_computer = std::getenv("COMPUTERNAME");
  const char* saved_host = std::getenv("HOSTNAME");
  // Copied at once, because later changes to the environment may invalidate what getenv returned.
  // The two raw pointers serve afterwards only to tell an unset variable from an empty one.
  const std::string keep_computer = saved_computer ? saved_computer : "";
  const std::string keep_host = saved_host ? saved_host : "";
  ::unsetenv("HOSTNAME");
  // The name is cut at 60 characters, not bytes: in the last case the accented letter and 59 y's
  // make 60 characters but 61 bytes, and all of them are kept.
  const std::pair<std::string, std::string> cases[] = {
      {"  Anna's laptop \n", "Anna's laptop"},
      {"a\x01" "b\x7f" "c", "abc"},
      {std::string(70, 'x'), std::string(60, 'x')},
      {"   ", "This computer"},
      {"", "This computer"},
      {"\u00e9" + std::string(59, 'y') + " z", "\u00e9" + std::string(59, 'y')},
  };
  for (const auto& [value, expected] : cases) {
    ::setenv("COMPUTERNAME", value.c_str(), 1);
    EXPECT_EQ(machine_name(), expected) << value;
  }
  ::unsetenv("COMPUTERNAME");
  ::setenv("HOSTNAME", "from-hostname", 1);
  // HOSTNAME counts only once COMPUTERNAME is gone. With both unset, the system's own host name is
  // next.
  EXPECT_EQ(machine_name(), "from-hostname");
  ::unsetenv("HOSTNAME");
  // Zeroed, and filled up to one byte less than its size, so the name ends in a NUL even if it was
  // truncated.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(machine_name(), std::string(host).empty() ? "This computer" : std::string(host));

  test::HeadlessTestApp t;
  ::setenv("COMPUTERNAME", "desk", 1);
  EXPECT_EQ(*t.call("di_runner_device"), Json("desk"));
  // A variable that was unset before is removed again rather than left empty. HOSTNAME is already
  // unset here, so it only needs setting back if it had a value.
  if (saved_computer) ::setenv("COMPUTERNAME", keep_computer.c_str(), 1); else ::unsetenv("COMPUTERNAME");
  if (saved_host) ::setenv("HOSTNAME", keep_host.c_str(), 1);
}

}  // namespace
}  // namespace tevra
