// The saved bundle state, its files, and which build the reconciliation serves.
#include <gtest/gtest.h>

#include <filesystem>

#include "bundle/reconcile.h"
#include "bundle/state.h"
#include "peers/bundle_fake.h"
#include "support/temp_dir.h"

namespace tevra::bundle {
namespace {

namespace fs = std::filesystem;
using test::BuildParams;
using test::SigningKey;

// Two layers are tested: reconcile_bundle_state, which turns a saved state, a set of bad builds
// and the folders on disk into a decision, and the functions that save and load that state. Each
// scenario installs signed builds into its own temporary directory, runs one reconciliation and
// compares every part of the outcome. The key is generated once, so the builds and the
// CheckContext agree on it. The file tests write or plant files directly and look at what is
// loaded, renamed or logged.
const SigningKey& key() {
  static const SigningKey k = SigningKey::generate();
  return k;
}

// Fields left out of a row keep their defaults, so a row without `after` expects an empty state
// and no installed build served. Designated initializers must follow the declaration order, which
// matters when a field is added.
struct Scenario {
  std::string what;
  std::vector<BuildParams> installed;
  std::vector<std::uint64_t> broken;  // folders that exist but don't verify
  // Positional order is active, previous, pending, acknowledged builds, launches without an
  // acknowledgement.
  BundleState before;
  BuildSet bad_before;
  std::uint64_t builtin = 10;
  // Expected
  BundleState after;
  BuildSet bad_after;
  // Compared as a vector, so the order of the entries counts, as it does for stale.
  std::vector<std::pair<std::uint64_t, BundleVerdict>> not_served;
  std::vector<std::uint64_t> stale;
  // True in the rows where the served build is not yet in the acknowledged set.
  bool watch = false;
};

TEST(BundleReconcile, DecidesWhichBuildToServe) {
  // In the promotion row pending 13 becomes active, 12 moves to previous and the launch count
  // starts at 1; 11 and 99 are then referenced by nothing and become stale. An unacknowledged 13
  // with count 1 gets another launch and count 2. When it starts with count 2 it is given up: 12
  // takes over, the count returns to 0 and 13 joins the bad builds. A fallback needs an
  // acknowledged previous build, so an unacknowledged 12 just becomes stale.
  const std::vector<Scenario> scenarios = {
      {.what = "nothing on disk"},
      {.what = "pending promoted over an acknowledged active build",
       .installed = {{.build = 11}, {.build = 12}, {.build = 13}, {.build = 99}},
       .before = {12, 11, 13, {12}, 0},
       .after = {13, 12, std::nullopt, {12}, 1},
       .stale = {11, 99},
       .watch = true},
      {.what = "two launches without an acknowledgement",
       .installed = {{.build = 12}, {.build = 13}},
       .before = {13, 12, std::nullopt, {12}, 2},
       .after = {12, std::nullopt, std::nullopt, {12}, 0},
       .bad_after = {13},
       .not_served = {{13, BundleVerdict::Unacknowledged}},
       .stale = {13}},
      {.what = "one launch without an acknowledgement",
       .installed = {{.build = 12}, {.build = 13}},
       .before = {13, 12, std::nullopt, {12}, 1},
       .after = {13, 12, std::nullopt, {12}, 2},
       .watch = true},
      {.what = "active folder gone, previous acknowledged",
       .installed = {{.build = 12}},
       .before = {13, 12, std::nullopt, {12, 13}, 0},
       .after = {12, std::nullopt, std::nullopt, {12}, 0},
       .not_served = {{13, BundleVerdict::Missing}}},
      {.what = "active folder gone, previous never acknowledged",
       .installed = {{.build = 12}},
       .before = {13, 12, std::nullopt, {13}, 0},
       .not_served = {{13, BundleVerdict::Missing}},
       .stale = {12}},
      {.what = "pending not newer than the acknowledged active build",
       .installed = {{.build = 12}, {.build = 13}},
       .before = {13, std::nullopt, 12, {13}, 0},
       .after = {13, std::nullopt, std::nullopt, {13}, 0},
       .not_served = {{12, BundleVerdict::NotNewer}},
       .stale = {12}},
      {.what = "pending damaged",
       .installed = {{.build = 12}},
       .broken = {13},
       .before = {12, std::nullopt, 13, {12}, 0},
       .after = {12, std::nullopt, std::nullopt, {12}, 0},
       .not_served = {{13, BundleVerdict::FilesMissing}},
       .stale = {13}},
      {.what = "pending not above the built-in build",
       .installed = {{.build = 10}},
       .before = {std::nullopt, std::nullopt, 10, {}, 0},
       .not_served = {{10, BundleVerdict::NotNewer}},
       .stale = {10}},
      {.what = "pending needs a newer program",
       .installed = {{.build = 14, .min_native_api = 10}},
       .before = {std::nullopt, std::nullopt, 14, {}, 0},
       .not_served = {{14, BundleVerdict::NeedsNewerNative}},
       .stale = {14}},
      {.what = "revoked active build falls back",
       .installed = {{.build = 11}, {.build = 12}},
       .before = {12, 11, std::nullopt, {11, 12}, 0},
       .bad_before = {12},
       .after = {11, std::nullopt, std::nullopt, {11}, 0},
       .bad_after = {12},
       .not_served = {{12, BundleVerdict::MarkedBad}},
       .stale = {12}},
  };
  for (const auto& s : scenarios) {
    test::TempDir dir;
    const fs::path ota = dir.path();
    for (const auto& params : s.installed) ASSERT_TRUE(test::install_build(ota, key(), params)) << s.what;
    for (auto b : s.broken) {
      ASSERT_TRUE(test::install_build(ota, key(), {.build = b}));
      // The build is installed intact and then loses one file, so its folder and number are still
      // found and only the check of its files can reject it.
      fs::remove(ota / std::to_string(b) / "site" / "index.html");
    }
    CheckContext context{ota, Channel::Production, s.builtin, key().public_key};
    // The folders are listed after the damage is done, and the check reads the same root through
    // the context.
    auto out = reconcile_bundle_state(s.before, s.bad_before, list_build_folders(ota), context);
    // Comparing the JSON text covers all state fields and prints both sides readably. The
    // acknowledged set is pruned too: {11, 12} becomes {11} once 12 is revoked.
    EXPECT_EQ(bundle_state_json(out.state), bundle_state_json(s.after)) << s.what;
    // The served build must be the new active one; nullopt on both sides means no installed build
    // is served.
    EXPECT_EQ(out.served, s.after.active) << s.what;
    // Of these rows only the one with two unacknowledged launches adds a bad build. Missing,
    // damaged or too demanding builds are reported in not_served without being marked.
    EXPECT_EQ(out.bad_builds, s.bad_after) << s.what;
    EXPECT_EQ(out.not_served, s.not_served) << s.what;
    EXPECT_EQ(out.stale, s.stale) << s.what;
    EXPECT_EQ(out.watch, s.watch) << s.what;
  }
}

TEST(BundleStateFiles, WrittenCompactlyAndReadStrictly) {
  test::TempDir dir;
  // The acknowledged builds and the bad builds are passed out of order to show that the files hold
  // them sorted.
  BundleState s{12, 11, std::nullopt, {12, 11}, 3};
  ASSERT_TRUE(save_bundle_state(dir.path(), s, {13, 5}));
  EXPECT_EQ(test::read_file(dir.path() / "state.json"),
            R"({"active":12,"previous":11,"pending":null,"acked":[11,12],"unackedLaunches":3})");
  EXPECT_EQ(test::read_file(dir.path() / "bad-builds.json"), "[5,13]");
  // No temporary file may remain once a save has succeeded.
  EXPECT_FALSE(fs::exists(dir.path() / "state.json.tmp"));
  EXPECT_EQ(load_bundle_state_file(dir.path()), s);
  EXPECT_EQ(load_bad_builds_file(dir.path()), (BuildSet{5, 13}));

  struct Case {
    std::string text;
    bool corrupt;
  };
  // Unknown keys are ignored and absent ones take their defaults. A repeated key, a wrong type, a
  // negative count, trailing text or an empty file makes the whole file corrupt, so no part of it
  // is used.
  const std::vector<Case> cases = {
      {"{}", false},
      {R"({"active":null,"other":"ignored"})", false},
      {"[", true},
      {"", true},
      {R"({"active":1,"active":2})", true},
      {R"({"active":"12"})", true},
      {R"({"unackedLaunches":-1})", true},
      {"{} x", true},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    test::write_file(d.path() / "state.json", c.text);
    // Good and corrupt rows both load as the default state, so only the renaming checked below
    // tells them apart.
    EXPECT_EQ(load_bundle_state_file(d.path()), BundleState{}) << c.text;
    EXPECT_EQ(fs::exists(d.path() / "state.json.corrupt"), c.corrupt) << c.text;
    EXPECT_EQ(fs::exists(d.path() / "state.json"), !c.corrupt) << c.text;
  }
  test::TempDir d;
  test::write_file(d.path() / "bad-builds.json", "[1,\"2\"]");
  // One wrong element discards the whole list; the valid 1 is not kept.
  EXPECT_TRUE(load_bad_builds_file(d.path()).empty());
  EXPECT_EQ(test::read_file(d.path() / "bad-builds.json.corrupt"), "[1,\"2\"]");
}

TEST(BundleStateFiles, MissingFilesAreSilentUnreadableOnesLogged) {
  test::TempDir d;
  // No OTA root yet (before the first bundle), then a root without the files.
  for (const fs::path& root : {d.path() / "ota" / "production", d.path()}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_bundle_state_file(root), BundleState{});
    EXPECT_TRUE(load_bad_builds_file(root).empty());
    // Ending the capture in each pass is required, since gtest allows only one stderr capture at a
    // time.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << root;
  }
  // A file that exists but can't be read is reported and left where it is.
  fs::create_directory(d.path() / "state.json");
  ::testing::internal::CaptureStderr();
  // A directory in place of the file makes reading fail even for a privileged user, which removing
  // permissions would not.
  EXPECT_EQ(load_bundle_state_file(d.path()), BundleState{});
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Only the start is compared, because the rest is the cause of the failure and differs between
  // systems.
  EXPECT_TRUE(err.starts_with("[bundle] reading " + (d.path() / "state.json").string() + " failed: ")) << err;
  EXPECT_TRUE(fs::is_directory(d.path() / "state.json"));
}

TEST(BundleStateFiles, BuildFoldersAreTheNumericEntries) {
  test::TempDir dir;
  for (const char* name : {"12", "+13", "7.partial", "x", "-4", "++5", "18446744073709551616"}) {
    fs::create_directory(dir.path() / name);
  }
  // The name alone decides: a plain file called 7 is listed like a folder. One leading plus sign
  // is accepted, and 18446744073709551616, one more than 64 bits can hold, is rejected and does
  // not wrap to 0.
  test::write_file(dir.path() / "7", "a plain file");
  auto folders = list_build_folders(dir.path());
  // Directory iteration has no defined order, so the result is sorted before comparing.
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, (std::vector<std::uint64_t>{7, 12, 13}));
  EXPECT_TRUE(list_build_folders(dir.path() / "missing").empty());
}

}  // namespace
}  // namespace tevra::bundle
