// Page requests of the own scheme answered from the served build's site or the built-in assets.
#include <gtest/gtest.h>

#include <filesystem>

#include "bundle/host.h"
#include "bundle/page.h"
#include "peers/bundle_fake.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace tevra::bundle {
namespace {

namespace fs = std::filesystem;

// Requests go through serve_bundle_request with a real BundleHost, and the tests compare the
// status, headers and body that come back. The signing key is generated once per process and used
// on both sides: install_build signs with it and host_over hands its public half to the host. A
// test that wants a served build installs it and saves its state under the app's data root before
// creating the host; otherwise the built-in assets answer. The last test uses register_bundle_host
// in place of host_over.
const test::SigningKey& key() {
  static const test::SigningKey k = test::SigningKey::generate();
  return k;
}

std::shared_ptr<BundleHost> host_over(test::TestApp& app) {
  BundleHostConfig c;
  // The .invalid top-level domain is reserved and never resolves, so this host can't reach a real
  // update server.
  c.endpoints = {"https://updates.invalid/desktop/production/{{target}}"};
  c.data_root = app.data_root();
  // Built-in build 10 lies below the installed build 13, which counts as newer.
  c.builtin_manifest = R"({"version":"1.0.0","build":10})";
  c.builtin_paths = context::builtin_asset_paths(context::builtin_assets());
  c.production_key = key().public_key;
  return std::make_shared<BundleHost>(std::move(c), app.runtime());
}

std::string body_of(const context::PageResponse& r) { return std::string(r.body.begin(), r.body.end()); }

// An absent header comes back as an empty string, so table rows that expect no header use "" as
// their type.
std::string header(const context::PageResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return {};
}

TEST(BundlePage, RequestsAreAnsweredFromTheServedSite) {
  test::TestApp app;
  const fs::path ota = app.data_root() / "ota" / "production";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  ASSERT_TRUE(test::install_build(ota, key(),
                                  {.build = 13,
                                   .files = {{"index.html", "<!doctype html><p>13</p>"},
                                             {"static/js/app.js", "export{}"},
                                             {"caf\xC3\xA9.png", png}}}));
  // Build 13 is active and acknowledged with nothing pending, so it is served as settled and not
  // as a trial. This has to be on disk before host_over runs.
  ASSERT_TRUE(save_bundle_state(ota, {13, std::nullopt, std::nullopt, {13}, 0}, {}));
  auto host = host_over(app);
  const auto& assets = context::builtin_assets();

  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string body;
  };
  const std::string index = "<!doctype html><p>13</p>";
  // An unknown page path such as /settings/profile gets the index, but a missing script gets 404,
  // so HTML never arrives in place of JavaScript. Paths are judged after percent decoding:
  // /a%2F..%2Fb becomes /a/../b, %5C a backslash and %00 a NUL. Cut or non-hex escapes and %FF,
  // which isn't UTF-8, are refused too. "//" still means the index, while "///" does not.
  const std::vector<Case> cases = {
      {"/", 200, "text/html", index},
      {"", 200, "text/html", index},
      {"//", 200, "text/html", index},
      {"/settings/profile", 200, "text/html", index},
      {"/static/js/app.js", 200, "text/javascript", "export{}"},
      {"/static/js/app.js/", 200, "text/javascript", "export{}"},
      {"/caf%C3%A9.png", 200, "image/png", png},
      {"/static/js/missing.js", 404, "", ""},
      {"/a/../b", 404, "", ""},
      {"/a/./b", 404, "", ""},
      {"/a//b", 404, "", ""},
      {"/a%2F..%2Fb", 404, "", ""},
      {"/%2E%2E/%2E%2E/etc/passwd", 404, "", ""},
      {"///", 404, "", ""},
      {"/x%4", 404, "", ""},
      {"/x%zz", 404, "", ""},
      {"/%FF", 404, "", ""},
      {"/C:/x", 404, "", ""},
      {"/a%5Cb", 404, "", ""},
      {"/a%00b", 404, "", ""},
  };
  for (const auto& c : cases) {
    auto r = serve_bundle_request(*host, assets, c.path, "tevra");
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(header(r, "Content-Type"), c.type) << c.path;
    EXPECT_EQ(body_of(r), c.body) << c.path;
    if (r.status != 200) EXPECT_TRUE(r.headers.empty()) << c.path;
  }
  EXPECT_EQ(header(serve_bundle_request(*host, assets, "/", "tevra"), "Access-Control-Allow-Origin"),
            "tevra://localhost");
  EXPECT_EQ(header(serve_bundle_request(*host, assets, "/", "http"), "Access-Control-Allow-Origin"),
            "http://tevra.localhost");
  EXPECT_EQ(header(serve_bundle_request(*host, assets, "/", "https"), "Access-Control-Allow-Origin"),
            "https://tevra.localhost");
}

TEST(BundlePage, WithoutABuildTheBuiltInAssetsAnswer) {
  test::TestApp app;
  auto host = host_over(app);
  const auto& assets = context::builtin_assets();
  auto builtin_index = context::lookup_builtin_asset(assets, "index.html");
  // Stops here if the lookup fails, because the loop dereferences the result.
  ASSERT_TRUE(builtin_index);
  for (std::string_view path : {"/", "/inbox/42"}) {
    auto r = serve_bundle_request(*host, assets, path, "tevra");
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, builtin_index->bytes) << path;
    EXPECT_EQ(header(r, "Content-Type"), builtin_index->mime_type) << path;
  }
  EXPECT_EQ(serve_bundle_request(*host, assets, "/static/js/not-built-in.js", "tevra").status, 404);
}

}  // namespace
}  // namespace tevra::bundle

namespace tevra::bundle {
namespace {

TEST(BundlePage, ProgramHostIsRegisteredOnceAndReadsTheBuiltInManifest) {
  test::TestApp app;
  auto first = register_bundle_host(app, nullptr);
  auto second = register_bundle_host(app, nullptr);
  ASSERT_TRUE(first);
  // Comparing the pointers shows that the second call returns the existing host and doesn't build
  // another.
  EXPECT_EQ(first, second);
  EXPECT_EQ(app.states().get<BundleHost>(), first);
  // The built-in build number comes from the compiled-in "bundle-manifest.json".
  auto manifest = context::builtin_asset_get(context::builtin_assets(), "/bundle-manifest.json");
  ASSERT_TRUE(manifest);
  // The expected number is parsed from the manifest itself, so the test still holds when the
  // built-in build changes.
  const auto expected = Json::parse(std::string(manifest->begin(), manifest->end()))["build"].get<std::uint64_t>();
  EXPECT_EQ(first->setup().builtin_build, expected);
  EXPECT_TRUE(first->setup().known_assets.contains("index.html"));
}

}  // namespace
}  // namespace tevra::bundle
