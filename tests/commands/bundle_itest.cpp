// The web-bundle commands through their bodies: check, apply and acknowledge against a loopback
// HTTPS fake of the bundle service, with the state files they leave.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "bundle/host.h"
#include "ipc/invocation.h"
#include "peers/bundle_fake.h"
#include "peers/process.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace tevra::commands {
// Takes one BundleHost through a whole update: a check that finds nothing, a check that reports
// build 21 ready, an apply that makes it active and an acknowledgement that confirms it. Each step
// builds on the state left by the one before, so their order matters. The test compares the
// command answers and the exact text of state.json.
boost::asio::awaitable<Result<Json>> bundle_check(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> bundle_apply(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> bundle_ack(ipc::Invocation inv);
}  // namespace tevra::commands

namespace tevra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BundleCommands, CheckApplyAcknowledge) {
  auto fake = test::BundleServiceFake::start();
  ASSERT_TRUE(fake) << fake.error();
  const auto key = test::SigningKey::generate();
  std::atomic<int> reloads{0};  // outlives the app, whose runtime may still run a roll-back
  test::TestApp app;

  // Commands without a registered host answer the command layer's error.
  auto unmanaged = app.call(&commands::bundle_apply, "bundle_apply");
  ASSERT_FALSE(unmanaged);
  EXPECT_TRUE(unmanaged.error().starts_with("state not managed")) << unmanaged.error();

  bundle::BundleHostConfig config;
  config.endpoints = {(*fake)->endpoint(bundle::Channel::Production)};
  config.data_root = app.data_root();
  config.builtin_manifest = R"({"version":"1.0.0","build":10})";
  config.production_key = bundle::parse_public_key(key.minisign_public_line());
  config.ca_file = test::test_ca_file();
  // The reload below is only counted, so no page acknowledges the build by itself. Thirty seconds
  // leaves the test time to do so before a roll-back.
  config.watchdog_delay = 30s;
  config.reload = [&reloads] { ++reloads; };
  auto host = std::make_shared<bundle::BundleHost>(std::move(config), app.runtime());
  app.states().manage(host);
  bundle::bundle_init_job(host);
  const fs::path ota = app.data_root() / "ota" / "production";

  (*fake)->answer_check(204, "");
  EXPECT_EQ(app.call(&commands::bundle_check, "bundle_check").value(), Json::parse(R"({"status":"none"})"));
  // With no build waiting, apply answers false instead of an error, and no reload may follow: the
  // count below is still 1 after the real apply.
  EXPECT_EQ(app.call(&commands::bundle_apply, "bundle_apply").value(), Json::parse(R"({"applied":false})"));

  (*fake)->offer(test::make_signed_build(key, {.build = 21, .version = "3.0.0"}));
  EXPECT_EQ(app.call(&commands::bundle_check, "bundle_check").value(),
            Json::parse(R"({"status":"ready","build":21,"version":"3.0.0"})"));
  EXPECT_EQ(app.call(&commands::bundle_apply, "bundle_apply").value(), Json::parse(R"({"applied":true})"));
  EXPECT_EQ(reloads.load(), 1);
  // Build 21 is active but unconfirmed: acked is empty and one launch is counted against it.
  EXPECT_EQ(test::read_file(ota / "state.json"),
            R"({"active":21,"previous":null,"pending":null,"acked":[],"unackedLaunches":1})");

  auto missing = app.call(&commands::bundle_ack, "bundle_ack");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("invalid args `build` for command `bundle_ack`: ")) << missing.error();
  // A number other than the active build's is answered false, not with an error. Acknowledging 21
  // then adds it to acked and sets unackedLaunches back to 0.
  EXPECT_EQ(app.call(&commands::bundle_ack, "bundle_ack", Json::parse(R"({"build":20})")).value(), Json(false));
  EXPECT_EQ(app.call(&commands::bundle_ack, "bundle_ack", Json::parse(R"({"build":21})")).value(), Json(true));
  EXPECT_EQ(test::read_file(ota / "state.json"),
            R"({"active":21,"previous":null,"pending":null,"acked":[21],"unackedLaunches":0})");
}

}  // namespace
}  // namespace tevra
