// The bundle check against a loopback HTTPS fake of the bundle service: signed offers are
// downloaded, checked and installed as pending; forged, unsafe or mismatched ones are refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "bundle/check.h"
#include "bundle/host.h"
#include "peers/bundle_fake.h"
#include "peers/peer_port.h"
#include "peers/process.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "util/json.h"

namespace tevra::bundle {
namespace {

namespace fs = std::filesystem;
using test::BuildParams;
using test::SigningKey;

// A function-local static is made on the first call and kept for the whole process, so offers
// signed in one place match the public key that make_host hands to the host.
const SigningKey& key() {
  static const SigningKey k = SigningKey::generate();
  return k;
}

// The tests compare whole JSON objects, so an answer with an extra or missing field fails even
// when the message is right.
Json error_status(const std::string& message) {
  Json j = Json::object();
  j["status"] = "error";
  j["message"] = message;
  return j;
}

class BundleCheckTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, which is why the tests can use
  // fake_ without checking it for null.
  void SetUp() override {
    auto fake = test::BundleServiceFake::start();
    ASSERT_TRUE(fake) << fake.error();
    fake_ = std::move(*fake);
  }

  fs::path ota() const { return app_.data_root() / "ota" / "production"; }

  // An empty list means the fake's own production endpoint. The built-in manifest says build 10,
  // and that number is what the check later sends as build=10.
  std::shared_ptr<BundleHost> make_host(std::vector<std::string> endpoints = {}) {
    BundleHostConfig c;
    c.endpoints = endpoints.empty() ? std::vector<std::string>{fake_->endpoint(Channel::Production)} : endpoints;
    c.data_root = app_.data_root();
    c.builtin_manifest = R"({"version":"1.0.0","build":10})";
    c.production_key = key().public_key;
    c.ca_file = test::test_ca_file();
    return std::make_shared<BundleHost>(std::move(c), app_.runtime());
  }

  Json check(const std::shared_ptr<BundleHost>& host) { return run_bundle_check(host, app_.data_root()); }

  std::string download_url(std::uint64_t build) const {
    return expected_bundle_url(fake_->origin(), Channel::Production, build);
  }

  // ends_with gives a bool that adds 0 or 1. The check request ends in the architecture, so just
  // the zip requests are counted.
  std::size_t downloads() const {
    std::size_t n = 0;
    for (const auto& r : fake_->requests()) n += r.path.ends_with("bundle.zip");
    return n;
  }

  // Members are destroyed in reverse order, so the fake goes away before the app and its data
  // folder.
  test::TestApp app_;
  std::unique_ptr<test::BundleServiceFake> fake_;
};

TEST_F(BundleCheckTest, SignedOfferIsInstalledAsPendingOnce) {
  // Build 13 is above the built-in build 10, so the offer counts as newer.
  auto build = test::make_signed_build(key(), BuildParams{.build = 13, .version = "2.1.0"});
  fake_->offer(build);
  auto host = make_host();
  EXPECT_EQ(check(host), Json::parse(R"({"status":"ready","build":13,"version":"2.1.0"})"));
  // A check only stages: 13 is recorded as pending while active stays null, and no launch is
  // counted until something activates the build.
  EXPECT_EQ(test::read_file(ota() / "state.json"),
            R"({"active":null,"previous":null,"pending":13,"acked":[],"unackedLaunches":0})");
  EXPECT_EQ(test::read_file(ota() / "13" / "site" / "index.html"), "<html>build</html>");
  EXPECT_EQ(test::read_file(ota() / "13" / "manifest.json"), build.manifest_text);

  // Read after the check, because the test never writes this file itself. The same id must then
  // turn up in the query and in the header of both requests.
  const std::string install_id = test::read_file(app_.data_root() / "install-id");
  auto requests = fake_->requests();
  // One request asks for an offer and one fetches the zip. The ASSERT protects the indexing below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/desktop/production/bundle/windows/x86_64");
  EXPECT_EQ(requests[0].query, "build=10&native_api=9&install=" + install_id);
  for (const auto& r : requests) EXPECT_EQ(r.headers.at("tevra-install-id"), install_id);

  // The same offer again: the staged build still verifies, nothing is downloaded.
  EXPECT_EQ(check(host), Json::parse(R"({"status":"ready","build":13,"version":"2.1.0"})"));
  // The count covers both checks, so 1 means that the second one reported ready from the files
  // already on disk.
  EXPECT_EQ(downloads(), 1u);

  // Activation serves it; a later offer of the same build is not newer.
  EXPECT_TRUE(activate_build(host));
  // With 13 active the offer is compared with 13 instead of 10, and an equal number is not newer.
  EXPECT_EQ(check(host), error_status("offer of build 13 refused: NotNewer"));
}

TEST_F(BundleCheckTest, MinisignSignedOfferIsAccepted) {
  // No version is given here, so the 2.0.0 expected below is the default that BuildParams
  // supplies.
  auto build = test::make_signed_build(key(), BuildParams{.build = 16});
  // Only the signature is swapped, made with the same key over the unchanged manifest text, so the
  // test turns on the signature format alone.
  build.signature = key().minisign(build.manifest_text, /*prehashed=*/true);
  fake_->offer(build);
  auto host = make_host();
  EXPECT_EQ(check(host), Json::parse(R"({"status":"ready","build":16,"version":"2.0.0"})"));
  // The signature file is stored exactly as offered, comment lines included, rather than reduced
  // to its raw signature.
  EXPECT_EQ(test::read_file(ota() / "16" / "manifest.sig"), build.signature);
  EXPECT_TRUE(activate_build(host));
  EXPECT_EQ(host->serving_copy().current_site, site_root_for(ota(), 16));
}

TEST_F(BundleCheckTest, ForgedOrMismatchedOffersAreRefusedBeforeDownload) {
  const SigningKey stranger = SigningKey::generate();
  // tamper changes the build before it is offered. url replaces the download address, and an empty
  // one leaves the fake's own.
  struct Case {
    std::string what;
    std::function<void(test::SignedBuild&)> tamper;
    std::optional<std::string> url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"signature by another key",
       [&](test::SignedBuild& b) { b.signature = stranger.sign(b.manifest_text); }, {},
       "offer of build 14 refused: BadSignature"},
      {"manifest changed after signing",
       [](test::SignedBuild& b) {
         // 16 is the length of "minNativeApi":9 with its quotes, so the text stays valid JSON and
         // the signature is the one thing that no longer fits.
         b.manifest_text.replace(b.manifest_text.find("\"minNativeApi\":9"), 16, "\"minNativeApi\":1");
       },
       {}, "offer of build 14 refused: BadSignature"},
      {"signature that is no base64", [](test::SignedBuild& b) { b.signature = "!!"; }, {},
       "offer of build 14 refused: BadSignature"},
      {"download on another host", [](test::SignedBuild&) {}, "https://downloads.invalid/bundle.zip",
       "offer of build 14 refused: BadUrl"},
  };
  for (const auto& c : cases) {
    auto build = test::make_signed_build(key(), BuildParams{.build = 14});
    c.tamper(build);
    fake_->offer(build, c.url);
    // The cases share one data root but each gets a new host, so a folder or state file left
    // behind by one case would also fail the following ones.
    auto host = make_host();
    EXPECT_EQ(check(host), error_status(c.message)) << c.what;
    EXPECT_FALSE(fs::exists(ota() / "14")) << c.what;
    EXPECT_FALSE(fs::exists(ota() / "state.json")) << c.what;
  }
  // Counted over all the cases together. A request to the other host could not show up at this
  // fake, so for that case the BadUrl message is the evidence.
  EXPECT_EQ(downloads(), 0u);
}

TEST_F(BundleCheckTest, UnsafeOrDamagedArchivesInstallNothing) {
  // files fills the archive, and serve may then replace what the fake sends for it. The manifest
  // and its signature stay valid, so each refusal comes from the archive.
  struct Case {
    std::string what;
    std::vector<test::ZipEntry> files;
    std::function<void(test::BundleServiceFake&, const test::SignedBuild&)> serve;
    std::string message;
  };
  auto as_offered = [](test::BundleServiceFake&, const test::SignedBuild&) {};
  const std::vector<Case> cases = {
      {"entry climbing out", {{"index.html", "<html/>"}, {"../../evil.sh", "rm -rf"}}, as_offered,
       R"(installing build 15 failed: UnsafeEntry("../../evil.sh"))"},
      {"absolute entry", {{"index.html", "<html/>"}, {"/tmp/evil", "x"}}, as_offered,
       R"(installing build 15 failed: UnsafeEntry("/tmp/evil"))"},
      {"link entry", {{"index.html", "<html/>"}, {"up", "../../..", true}}, as_offered,
       R"(installing build 15 failed: UnsafeEntry("up"))"},
      {"same length, other bytes", {{"index.html", "<html/>"}},
       [](test::BundleServiceFake& f, const test::SignedBuild& b) {
         std::string other = b.archive;
         // XOR with a non-zero value is sure to change the byte. The length stays equal, so the
         // size check passes and the checksum has to catch it.
         other[other.size() / 2] ^= 0x55;
         f.set_download(15, 200, other);
       },
       "zip of build 15 refused: ChecksumMismatch"},
      {"shorter than the manifest says", {{"index.html", "<html/>"}},
       [](test::BundleServiceFake& f, const test::SignedBuild& b) {
         // Dropping the first byte spoils the checksum as well, so SizeMismatch shows that the
         // length is reported first.
         f.set_download(15, 200, b.archive.substr(1));
       },
       "zip of build 15 refused: SizeMismatch"},
  };
  for (const auto& c : cases) {
    auto build = test::make_signed_build(key(), BuildParams{.build = 15, .files = c.files});
    fake_->offer(build);
    // Must follow the offer, so that a case's set_download has the last word on what build 15
    // delivers.
    c.serve(*fake_, build);
    auto host = make_host();
    EXPECT_EQ(check(host), error_status(c.message)) << c.what;
    EXPECT_FALSE(fs::exists(ota() / "15")) << c.what;
    // The staging folder has to go too, not only the final one.
    EXPECT_FALSE(fs::exists(ota() / "15.partial")) << c.what;
    EXPECT_FALSE(fs::exists(ota() / "state.json")) << c.what;
    EXPECT_FALSE(fs::exists(app_.data_root() / "evil.sh")) << c.what;
  }

  // Longer than the manifest says: the download stops at the limit.
  auto build = test::make_signed_build(key(), BuildParams{.build = 15});
  fake_->offer(build);
  // The body is 8 bytes longer than the signed size. The message differs from SizeMismatch above
  // because the transfer itself is given up, before there is a complete zip to compare.
  fake_->set_download(15, 200, build.archive + "trailing");
  EXPECT_EQ(check(make_host()), error_status(download_url(15) + " is larger than its manifest says"));
  // The offer from above still stands. The failed download left nothing staged, so this check asks
  // for the zip again and meets the 503.
  fake_->set_download(15, 503, "");
  EXPECT_EQ(check(make_host()), error_status("downloading " + download_url(15) + " answered 503 Service Unavailable"));
}

TEST_F(BundleCheckTest, ServiceAnswersOtherThanAnOffer) {
  struct Case {
    int status;
    std::string body;
    std::string expected;  // JSON, "{origin}" replaced
  };
  // "clear" turns into "none" here because no downloaded build is active, while
  // RevocationMarksTheActiveBuildBad gets "clear" back. A "ready" or "update" without the other
  // fields of an offer is a BadAnswer, just like text that isn't JSON.
  const std::vector<Case> cases = {
      {204, "", R"({"status":"none"})"},
      {200, R"({"status":"native_update_required","minNativeApi":7})",
       R"({"status":"native_update_required","minNativeApi":7})"},
      {200, R"({"status":"clear"})", R"({"status":"none"})"},
      {200, R"({"status":"ready"})", R"({"status":"error","message":"{origin} answered 200: BadAnswer"})"},
      {200, "not json", R"({"status":"error","message":"{origin} answered 200: BadAnswer"})"},
      {200, R"({"status":"update","build":3})", R"({"status":"error","message":"{origin} answered 200: BadAnswer"})"},
      {500, "", R"({"status":"error","message":"{origin} answered 500: BadAnswer"})"},
  };
  for (const auto& c : cases) {
    fake_->answer_check(c.status, c.body);
    std::string expected = c.expected;
    // 8 is the length of "{origin}". The fake's origin is known only at run time, so the table
    // holds this marker instead.
    if (auto at = expected.find("{origin}"); at != std::string::npos) expected.replace(at, 8, fake_->origin());
    EXPECT_EQ(check(make_host()), Json::parse(expected)) << c.body;
  }
  EXPECT_FALSE(fs::exists(ota() / "state.json"));
}

TEST_F(BundleCheckTest, RevocationMarksTheActiveBuildBad) {
  ASSERT_TRUE(test::install_build(ota(), key(), BuildParams{.build = 12}));
  // The fields are active, previous, pending, acked and unackedLaunches, in that order: 12 is
  // active and acknowledged, with nothing to fall back to. The second argument is the set of bad
  // builds, empty so far.
  ASSERT_TRUE(save_bundle_state(ota(), {12, std::nullopt, std::nullopt, {12}, 0}, {}));
  fake_->answer_check(200, R"({"status":"clear"})");
  auto host = make_host();
  EXPECT_EQ(check(host), Json::parse(R"({"status":"clear"})"));
  // The check records the bad build but leaves the choice of what to serve to the next activation.
  EXPECT_EQ(test::read_file(ota() / "bad-builds.json"), "[12]");
  // Still served until the next apply, which drops it for the built-in UI.
  EXPECT_EQ(host->serving_copy().state.active, 12u);
  // Returns true with nothing pending, since dropping a bad active build is a change too. There is
  // no previous build, so active becomes null and 12 also leaves the acked list.
  EXPECT_TRUE(activate_build(host));
  EXPECT_EQ(test::read_file(ota() / "state.json"),
            R"({"active":null,"previous":null,"pending":null,"acked":[],"unackedLaunches":0})");
}

TEST_F(BundleCheckTest, BasesAreTriedInOrderUntilOneAnswers) {
  const peers::ClosedPort closed;
  const std::string dead = "https://127.0.0.1:" + std::to_string(closed.port()) + "/desktop/production/x";
  fake_->answer_check(204, "");
  // The closed port is listed first, so "none" can only have come from moving on to the second
  // base.
  EXPECT_EQ(check(make_host({dead, fake_->endpoint(Channel::Production)})), Json::parse(R"({"status":"none"})"));

  auto only_dead = check(make_host({dead}));
  EXPECT_EQ(only_dead["status"], "error");
  // The message names the origin without the endpoint's path. What follows "unreachable: " depends
  // on the system's network error, so only the start is compared.
  EXPECT_TRUE(only_dead["message"].get<std::string>().starts_with("https://127.0.0.1:" + std::to_string(closed.port()) +
                                                                  " unreachable: "));
  // The path does name the production channel, but a file address yields no service base, so there
  // is nobody to ask and the check ends in an error.
  EXPECT_EQ(check(make_host({"file:///desktop/production/x"})),
            error_status("no updater endpoint names this channel"));
}

TEST_F(BundleCheckTest, OneCheckAtATime) {
  fake_->answer_check(204, "");
  auto host = make_host();
  // Setting the flag by hand plays the part of another check that is still running.
  host->checking = true;
  EXPECT_EQ(check(host), Json::parse(R"({"status":"none"})"));
  // Both checks answer "none", so the request count is what tells a skipped check from a real 204.
  EXPECT_TRUE(fake_->requests().empty());
  host->checking = false;
  EXPECT_EQ(check(host), Json::parse(R"({"status":"none"})"));
  // The check must clear the flag when it is done, or later checks on this host would all be
  // skipped.
  EXPECT_FALSE(host->checking.load());
  EXPECT_EQ(fake_->requests().size(), 1u);
}

}  // namespace
}  // namespace tevra::bundle
