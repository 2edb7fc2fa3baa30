// The bundle host: set-up from the files on disk, activation, acknowledgement, the launch
// watchdog's roll-back and the page-path resolution.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "bundle/check.h"
#include "bundle/host.h"
#include "bundle/resolver.h"
#include "peers/bundle_fake.h"
#include "peers/process.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace tevra::bundle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BuildParams;
using test::SigningKey;

// One pair serves the whole process: install() signs builds with it and make_host() gives the host
// its public half, so a build verifies unless a test damages it.
const SigningKey& key() {
  static const SigningKey k = SigningKey::generate();
  return k;
}

// The tests first lay down build folders and a state.json, then make a host whose setup() reads
// them. Later steps are judged by the files, by the serving state in memory and by the number of
// reloads.
class BundleHostTest : public ::testing::Test {
 protected:
  fs::path ota() const { return app_.data_root() / "ota" / "production"; }

  // The 30 s default is far longer than a test takes, so the watchdog stays quiet unless a test
  // passes a short delay. The endpoint needs no server: its path is there to name the production
  // channel.
  std::shared_ptr<BundleHost> make_host(std::chrono::milliseconds delay = 30s,
                                        std::vector<std::string> endpoints = {
                                            "https://updates.invalid/desktop/production/{{target}}/{{arch}}/{{v}}"}) {
    BundleHostConfig c;
    c.endpoints = std::move(endpoints);
    c.data_root = app_.data_root();
    c.builtin_manifest = R"({"version":"1.0.0","build":10})";
    c.builtin_paths = {"/index.html", "/bundle-manifest.json", "/static/js/app.js"};
    c.production_key = key().public_key;
    c.watchdog_delay = delay;
    // Counts instead of reloading a page. The watchdog may call this from another thread, hence
    // the atomic counter.
    c.reload = [this] { ++reloads_; };
    return std::make_shared<BundleHost>(std::move(c), app_.runtime());
  }

  // A failed ASSERT in a helper leaves only the helper. The test is marked as failed but goes on
  // running.
  void install(std::uint64_t build, std::vector<test::ZipEntry> files = {{"index.html", "<html>build</html>"}}) {
    ASSERT_TRUE(test::install_build(ota(), key(), BuildParams{.build = build, .files = std::move(files)}));
  }
  // Saves the state and the bad-build list together, so bad-builds.json exists as "[]" even when
  // no bad builds are passed.
  void write_state(const BundleState& s, const BuildSet& bad = {}) { ASSERT_TRUE(save_bundle_state(ota(), s, bad)); }
  std::string state_text() const { return test::read_file(ota() / "state.json"); }

  // Members are destroyed in reverse order, so this has to stay above app_.
  std::atomic<int> reloads_{0};  // outlives the app, whose runtime may still run a roll-back
  test::TestApp app_;
};

TEST_F(BundleHostTest, UnacknowledgedPromotionIsRolledBackByTheWatchdog) {
  install(12);
  install(13);
  install(11);
  // 12 is active and acknowledged, and 13 waits as pending. 11 is on disk but no field names it.
  write_state({12, std::nullopt, 13, {12}, 0});
  auto host = make_host(150ms);
  const auto& setup = host->setup();
  ASSERT_TRUE(setup.ota_root);
  EXPECT_EQ(setup.builtin_build, 10u);
  // Setup promotes the pending 13 and keeps 12 as the previous build. The start that promotes a
  // build already counts as its first unacknowledged launch.
  EXPECT_EQ(state_text(), R"({"active":13,"previous":12,"pending":null,"acked":[12],"unackedLaunches":1})");
  // Neither active nor previous, so setup deletes it as stale.
  EXPECT_FALSE(fs::exists(ota() / "11"));
  EXPECT_EQ(host->serving_copy().current_site, site_root_for(ota(), 13));

  // The wait ends as soon as the reload is seen, and the files are read right after it. The
  // roll-back therefore has to save its state before it reloads.
  ASSERT_TRUE(peers::wait_until([&] { return reloads_.load() == 1; }, 5s));
  // 12 was acknowledged earlier, so it returns with a launch count of 0. It has no previous build,
  // because 13 is now on the bad list.
  EXPECT_EQ(state_text(), R"({"active":12,"previous":null,"pending":null,"acked":[12],"unackedLaunches":0})");
  EXPECT_EQ(test::read_file(ota() / "bad-builds.json"), "[13]");
  EXPECT_EQ(host->serving_copy().current_site, site_root_for(ota(), 12));
}

TEST_F(BundleHostTest, StartsWithoutAcknowledgementCountUntilTheBuildIsDropped) {
  install(12);
  install(13);
  write_state({12, std::nullopt, 13, {12}, 0});
  // Each start is a new host over the same files; the watchdog never gets to fire.
  const std::vector<std::string> after_start = {
      R"({"active":13,"previous":12,"pending":null,"acked":[12],"unackedLaunches":1})",
      R"({"active":13,"previous":12,"pending":null,"acked":[12],"unackedLaunches":2})",
      R"({"active":12,"previous":null,"pending":null,"acked":[12],"unackedLaunches":0})",
  };
  // The first start promotes 13 and counts 1, the second counts 2. The third finds two launches
  // without an acknowledgement, so it goes back to 12 and marks 13 as bad.
  for (const auto& expected : after_start) {
    // The host is destroyed at the end of each round, so only the files carry the launch count to
    // the next one.
    auto host = make_host(30s);
    ASSERT_TRUE(host->setup().ota_root);
    EXPECT_EQ(state_text(), expected);
  }
  EXPECT_EQ(test::read_file(ota() / "bad-builds.json"), "[13]");
  // The start that drops the build also removes its folder.
  EXPECT_FALSE(fs::exists(ota() / "13"));
}

TEST_F(BundleHostTest, AcknowledgementInTimeKeepsTheBuild) {
  install(12);
  install(13);
  write_state({12, std::nullopt, 13, {12}, 0});
  auto host = make_host(300ms);
  (void)host->setup();
  // The host serves 13, so an acknowledgement for 12 is not accepted, even though 12 is already in
  // the acked list.
  EXPECT_FALSE(acknowledge_build(*host, 12));
  // Accepting the served build adds it to acked and sets the launch count back to 0. 12 stays as
  // the previous build.
  EXPECT_TRUE(acknowledge_build(*host, 13));
  EXPECT_EQ(state_text(), R"({"active":13,"previous":12,"pending":null,"acked":[12,13],"unackedLaunches":0})");
  // Twice the watchdog delay, so a roll-back that was still armed would have happened by now.
  peers::sleep_ms(600);
  EXPECT_EQ(reloads_.load(), 0);
  EXPECT_FALSE(fs::exists(ota() / "bad-builds.json.tmp"));
  EXPECT_EQ(test::read_file(ota() / "bad-builds.json"), "[]");
  EXPECT_EQ(host->serving_copy().state.active, 13u);
}

TEST_F(BundleHostTest, ActivationSwitchesReloadsAndWatches) {
  install(11);
  install(12);
  // Both builds are acknowledged and nothing is pending, so the first activation has nothing to
  // do.
  write_state({12, 11, std::nullopt, {11, 12}, 0});
  auto host = make_host(200ms);
  (void)host->setup();
  const auto written = fs::last_write_time(ota() / "state.json");
  EXPECT_FALSE(activate_build(host));  // nothing pending, healthy active build
  EXPECT_EQ(reloads_.load(), 0);
  // An equal write time shows that the file was not even rewritten with the same content.
  EXPECT_EQ(fs::last_write_time(ota() / "state.json"), written);

  // A check installed build 13 and recorded it as pending.
  install(13);
  {
    // serving_locked() may only be used while this mutex is held. The inner block releases it
    // before the activation works on the same state.
    std::lock_guard lock(host->serving_mutex());
    host->serving_locked().state.pending = 13;
  }
  EXPECT_TRUE(activate_build(host));
  // 13 takes over and 12 moves to previous. 11 is then neither of the two, so it drops out of
  // acked as well.
  EXPECT_EQ(state_text(), R"({"active":13,"previous":12,"pending":null,"acked":[12],"unackedLaunches":1})");
  // This reload comes from the activation itself. The one awaited below is the watchdog's.
  EXPECT_EQ(reloads_.load(), 1);
  auto serving = host->serving_copy();
  EXPECT_EQ(serving.current_site, site_root_for(ota(), 13));
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(serving.previous_site);
  EXPECT_EQ(*serving.previous_site, site_root_for(ota(), 12));
  // Unacknowledged: the watchdog reverts to 12.
  ASSERT_TRUE(peers::wait_until([&] { return reloads_.load() == 2; }, 5s));
  EXPECT_EQ(state_text(), R"({"active":12,"previous":null,"pending":null,"acked":[12],"unackedLaunches":0})");
}

TEST_F(BundleHostTest, ActivationOfADamagedOrRevokedBuild) {
  install(11);
  install(12);
  write_state({12, 11, std::nullopt, {11, 12}, 0});
  auto host = make_host();
  (void)host->setup();
  install(13);
  // The completion record still lists this file, so the folder no longer verifies although its
  // manifest and signature are untouched.
  fs::remove(ota() / "13" / "site" / "index.html");
  {
    std::lock_guard lock(host->serving_mutex());
    host->serving_locked().state.pending = 13;
  }
  // The pending 13 is refused and 12 keeps being served. 13 was set only in memory, so the
  // unchanged text below shows that it never reached the disk as active or pending.
  EXPECT_FALSE(activate_build(host));
  EXPECT_EQ(state_text(), R"({"active":12,"previous":11,"pending":null,"acked":[11,12],"unackedLaunches":0})");
  EXPECT_EQ(reloads_.load(), 0);

  // The service revoked 12: the next apply falls back to 11 and keeps no previous site.
  {
    std::lock_guard lock(host->serving_mutex());
    // Marks 12 in memory only. The activation is what writes it to bad-builds.json.
    host->serving_locked().bad_builds.insert(12);
  }
  // True because the served build changes, although nothing is pending.
  EXPECT_TRUE(activate_build(host));
  // 11 moves from previous to active. The bad 12 must not become the new previous build, so that
  // field ends up null and 12 leaves acked.
  EXPECT_EQ(state_text(), R"({"active":11,"previous":null,"pending":null,"acked":[11],"unackedLaunches":0})");
  EXPECT_EQ(test::read_file(ota() / "bad-builds.json"), "[12]");
  EXPECT_FALSE(host->serving_copy().previous_site);
  // Only the fallback reloaded the page. The refused activation before it did not.
  EXPECT_EQ(reloads_.load(), 1);
}

TEST_F(BundleHostTest, NoChannelMeansTheBuiltInUiAndNoFiles) {
  install(12);
  // The path stops right after "production", with no further segment, so no channel is recognised.
  auto host = make_host(30s, {"https://updates.invalid/desktop/production"});
  // An empty ota_root is how setup reports that downloaded builds are not used in this run,
  // whatever folders exist.
  EXPECT_FALSE(host->setup().ota_root);
  EXPECT_FALSE(activate_build(host));
  EXPECT_FALSE(acknowledge_build(*host, 12));
  EXPECT_EQ(run_bundle_check(host, app_.data_root()), Json::parse(R"({"status":"none"})"));
  // Set-up, activation, acknowledgement and check have all run by now, and none of them may create
  // a state file without a channel.
  EXPECT_FALSE(fs::exists(ota() / "state.json"));
  auto asset = resolve_page_asset(*host, "index.html");
  EXPECT_EQ(asset.kind, PageAsset::Kind::BuiltIn);
  EXPECT_EQ(asset.builtin_path, "index.html");
}

TEST_F(BundleHostTest, UnreadableStateIsMovedAsideAndNothingIsServed) {
  install(12);
  // A lone bracket is not valid JSON, so the state can't be parsed.
  test::write_file(ota() / "state.json", "[");
  auto host = make_host();
  ASSERT_TRUE(host->setup().ota_root);
  // The old content is kept under another name instead of being overwritten.
  EXPECT_EQ(test::read_file(ota() / "state.json.corrupt"), "[");
  EXPECT_FALSE(fs::exists(ota() / "12"));  // not served, so stale
  // A default SiteRoot is the value that stands for the built-in UI.
  EXPECT_EQ(host->serving_copy().current_site, SiteRoot{});
}

TEST_F(BundleHostTest, StateThatCannotBeSavedLeavesTheBuiltInUiForTheRun) {
  install(12);
  install(13);
  install(14);
  // A start would normally promote 13 here and delete the unreferenced 14, and both would change
  // the disk.
  write_state({12, std::nullopt, 13, {12}, 0});
  const std::string before = state_text();
  // A folder already sits at the path where the temporary file should be created, so opening that
  // file for writing fails.
  fs::create_directory(ota() / "bad-builds.json.tmp");  // the save can't write its temporary file
  auto host = make_host(100ms);
  // The promotion can't be recorded, so setup gives up downloaded builds for this run, the healthy
  // 12 included.
  EXPECT_FALSE(host->setup().ota_root);
  EXPECT_EQ(state_text(), before);
  // Stale folders may go only after the new state is on disk. Otherwise the old state.json could
  // end up naming a build that is gone.
  EXPECT_TRUE(fs::exists(ota() / "14"));  // nothing deleted
  EXPECT_EQ(resolve_page_asset(*host, "index.html").kind, PageAsset::Kind::BuiltIn);
  EXPECT_FALSE(activate_build(host));
  EXPECT_FALSE(acknowledge_build(*host, 12));
  // Three times the watchdog delay given to this host.
  peers::sleep_ms(300);
  EXPECT_EQ(reloads_.load(), 0);  // no watchdog
}

TEST_F(BundleHostTest, FailedWritesDuringApplyAndAcknowledge) {
  install(12);
  write_state({12, std::nullopt, std::nullopt, {12}, 0});
  auto host = make_host();
  (void)host->setup();
  install(13);
  {
    std::lock_guard lock(host->serving_mutex());
    host->serving_locked().state.pending = 13;
  }
  // Blocks the temporary file of state.json in the same way, this time after setup has succeeded.
  fs::create_directory(ota() / "state.json.tmp");
  EXPECT_FALSE(activate_build(host));
  // Since 13 stays pending, the same activation can simply be tried again once the disk can be
  // written.
  EXPECT_EQ(host->serving_copy().state.pending, 13u);  // memory unchanged
  EXPECT_EQ(host->serving_copy().current_site, site_root_for(ota(), 12));
  EXPECT_EQ(reloads_.load(), 0);

  // Works because the folder is empty. fs::remove refuses one with content.
  fs::remove(ota() / "state.json.tmp");
  EXPECT_TRUE(activate_build(host));
  // Blocked again only after the activation has saved, so the acknowledgement is the write that
  // fails.
  fs::create_directory(ota() / "state.json.tmp");
  // The acknowledgement holds in memory even when it can't be written.
  EXPECT_TRUE(acknowledge_build(*host, 13));
  EXPECT_EQ(host->serving_copy().state.acked, (BuildSet{12, 13}));
  // The disk keeps what the activation wrote: 13 unacknowledged with one launch counted, while
  // memory already lists 12 and 13 as acknowledged.
  EXPECT_EQ(state_text(), R"({"active":13,"previous":12,"pending":null,"acked":[12],"unackedLaunches":1})");
}

TEST_F(BundleHostTest, PagePathsResolveAgainstTheServedSites) {
  // The two builds have different entry pages and one script each, so the returned bytes tell
  // which site answered.
  install(12, {{"index.html", "<html>12</html>"}, {"static/js/old.js", "old"}});
  install(13, {{"index.html", "<html>13</html>"}, {"static/js/new.js", "new"}, {"assets/", ""}});
  write_state({12, std::nullopt, 13, {12}, 0});
  auto host = make_host();
  (void)host->setup();
  // Served from 13 with 12 as the previous site after an activation.
  {
    std::lock_guard lock(host->serving_mutex());
    // Set by hand to give the state that a running page would see after an activation from 12 to
    // 13.
    host->serving_locked().previous_site = site_root_for(ota(), 12);
  }
  // This link leads out of the site folder and must not be served. The alias below points to a
  // file inside the same site and is allowed.
  fs::create_symlink("/etc/hostname", ota() / "13" / "site" / "leak.txt");
  fs::create_symlink(ota() / "13" / "site" / "static" / "js" / "new.js", ota() / "13" / "site" / "alias.js");

  struct Case {
    std::string path;
    PageAsset::Kind kind;
    std::string body;
  };
  // Routes and folders get the entry page of 13. Paths under static/ never do, in upper case
  // either: a missing script is looked up in the previous site and otherwise is not found, so a
  // page is never handed out as a script.
  const std::vector<Case> cases = {
      {"index.html", PageAsset::Kind::File, "<html>13</html>"},
      {"", PageAsset::Kind::File, "<html>13</html>"},
      {"settings/profile", PageAsset::Kind::File, "<html>13</html>"},
      {".well-known", PageAsset::Kind::File, "<html>13</html>"},
      {"assets", PageAsset::Kind::File, "<html>13</html>"},
      {"static/js/new.js", PageAsset::Kind::File, "new"},
      {"static/js/old.js", PageAsset::Kind::File, "old"},
      {"static/js/none.js", PageAsset::Kind::NotFound, ""},
      {"STATIC/JS/NONE.JS", PageAsset::Kind::NotFound, ""},
      {"leak.txt", PageAsset::Kind::NotFound, ""},
      {"alias.js", PageAsset::Kind::File, "new"},
  };
  for (const auto& c : cases) {
    auto a = resolve_page_asset(*host, c.path);
    EXPECT_EQ(a.kind, c.kind) << c.path;
    // A path that isn't found has to come back with no bytes at all.
    EXPECT_EQ(std::string(a.bytes.begin(), a.bytes.end()), c.body) << c.path;
  }

  // Without an entry page in the current site, routes are 404 rather than the previous page.
  fs::remove(ota() / "13" / "site" / "index.html");
  // Site 12 still has its own index.html, so NotFound shows that entry pages are taken from the
  // current site only.
  EXPECT_EQ(resolve_page_asset(*host, "settings").kind, PageAsset::Kind::NotFound);
  // Old scripts still resolve through the previous site, even with the current entry page gone.
  EXPECT_EQ(resolve_page_asset(*host, "static/js/old.js").kind, PageAsset::Kind::File);
}

TEST(BundleResolve, BuiltInPathsFollowTheKnownSet) {
  const std::set<std::string> known = {"index.html", "static/js/app.js"};
  // A default site and no previous one stand for the built-in UI, so just the known set decides: a
  // listed path is returned as it is.
  EXPECT_EQ(resolve_bundle_path({}, std::nullopt, "static/js/app.js", known).builtin_path, "static/js/app.js");
  EXPECT_EQ(resolve_bundle_path({}, std::nullopt, "static/js/gone.js", known).kind,
            BundleResolution::Kind::NotFound);
  // Not a known file and not under static/, so it is treated as a route of the app and gets the
  // entry page.
  EXPECT_EQ(resolve_bundle_path({}, std::nullopt, "inbox/42", known).builtin_path, "index.html");
  // An empty set defers every path to the built-in lookup.
  EXPECT_EQ(resolve_bundle_path({}, std::nullopt, "static/js/gone.js", {}).builtin_path, "static/js/gone.js");
}

TEST(BundleEndpoints, ChannelAndServiceOrigins) {
  // The channel is the path segment after /desktop/, and something has to follow it. An endpoint
  // with an unknown channel such as beta is skipped and the next one is tried.
  EXPECT_EQ(channel_from_endpoints({"https://a.example/desktop/staging/x"}), Channel::Staging);
  EXPECT_EQ(channel_from_endpoints({"https://a.example/desktop/production"}), std::nullopt);
  EXPECT_EQ(channel_from_endpoints({"https://a.example/desktop/beta/x", "https://b.example/desktop/production/x"}),
            Channel::Production);
  // The first two addresses give the same origin once the host is in lower case and the default
  // port 443 is dropped, so one entry remains. The file address and the text that is no URL are
  // left out, and a port that isn't the default is kept.
  EXPECT_EQ(bundle_service_bases({"https://A.example:443/desktop/production/x", "https://a.example/desktop/production/y",
                                  "file:///desktop/production/z", "not a url /desktop/production/",
                                  "http://127.0.0.1:8080/desktop/production/w"},
                                 Channel::Production),
            (std::vector<std::string>{"https://a.example", "http://127.0.0.1:8080"}));
}

}  // namespace
}  // namespace tevra::bundle
