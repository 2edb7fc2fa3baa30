// Reading the update service's answer, and which downloads this build can install.
#include <gtest/gtest.h>

#include "context/updater/install.h"
#include "context/updater/release.h"
#include "context/updater/settings.h"

namespace tevra::updater {
namespace {

// The key under which the feed form's "platforms" map is searched.
constexpr const char* kPlatform = "linux-x86_64";

// A release comes in two forms: address and signature at the top level, or one such pair per
// platform. Unknown fields such as "extra" are no error and stay readable through raw.
TEST(Release, ReadsTheSingleReleaseAndTheFeedForm) {
  auto single = parse_release(R"({"version":"2.0.0","notes":"Fixes","pub_date":"2026-01-02T03:04:05Z",
      "url":"https://u.example/T.AppImage","signature":"c2ln","extra":1})", kPlatform);
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ(single->version_text, "2.0.0");
  EXPECT_EQ(single->notes, "Fixes");
  EXPECT_EQ(single->pub_date, "2026-01-02T03:04:05Z");
  EXPECT_EQ(single->url, "https://u.example/T.AppImage");
  EXPECT_EQ(single->signature, "c2ln");
  EXPECT_EQ(single->raw["extra"], 1);

  // The entry for kPlatform supplies the address and signature, and the Windows entry is passed
  // over. Notes and date are optional and stay unset here.
  auto feed = parse_release(R"({"version":"2.1.0-rc.1","platforms":{
      "windows-x86_64":{"url":"https://u.example/T.msi","signature":"a"},
      "linux-x86_64":{"url":"https://u.example/T2.AppImage","signature":"b"}}})", kPlatform);
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->url, "https://u.example/T2.AppImage");
  EXPECT_EQ(feed->signature, "b");
  EXPECT_FALSE(feed->notes);
  EXPECT_FALSE(feed->pub_date);
}

// Each body breaks one rule, so the expected text shows which check refused it. The https check
// also turns down an address with a space in it, and a repeated field is an error instead of the
// last one winning.
TEST(Release, RefusesWhatIsNotAValidRelease) {
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {R"(not json)", "invalid release: "},
      {R"([1,2])", "invalid release: invalid type: sequence, expected struct Release"},
      {R"({"url":"https://u/x","signature":"s"})", "invalid release: missing field `version`"},
      {R"({"version":"v2.0.0","url":"https://u/x","signature":"s"})",
       "invalid release: version `v2.0.0` is not a semantic version"},
      {R"({"version":"2.0.0","signature":"s"})", "invalid release: missing field `url`"},
      {R"({"version":"2.0.0","url":"http://u/x","signature":"s"})", "invalid release: the download address is not https"},
      {R"({"version":"2.0.0","url":"https://u/a b","signature":"s"})",
       "invalid release: the download address is not https"},
      {R"({"version":"2.0.0","url":"https://u/x"})", "invalid release: missing field `signature`"},
      {R"({"version":"2.0.0","url":"https://u/x","signature":""})", "invalid release: the signature is empty"},
      {R"({"version":"2.0.0","url":"https://u/x","signature":5})", "invalid release: invalid type: integer `5`"},
      {R"({"version":"2.0.0","pub_date":"yesterday","url":"https://u/x","signature":"s"})",
       "invalid release: pub_date `yesterday` is not RFC 3339"},
      {R"({"version":"2.0.0","version":"3.0.0","url":"https://u/x","signature":"s"})",
       "invalid release: duplicate field `version`"},
      {R"({"version":"2.0.0","platforms":{"windows-x86_64":{"url":"https://u/x","signature":"s"}}})",
       "invalid release: no build for linux-x86_64"},
      {R"({"version":"2.0.0","platforms":[]})", "invalid release: invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto r = parse_release(c.body, kPlatform);
    ASSERT_FALSE(r) << c.body;
    // Only the beginning is compared. For the body that is not JSON, the expected text ends after
    // "invalid release: ", which leaves the wording of the parse error open.
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.body << " -> " << r.error();
  }
}

// The form is judged by the extension of the address's path, whatever its letter case. In
// "tevra.appimage?token=1#x" the query and the fragment are left out before the extension is read.
TEST(Release, InstallsOnlyAppImageDownloads) {
  for (const char* ok : {"https://u/Tevra-2.0.0-x86_64.AppImage", "https://u/d/tevra.appimage?token=1#x"}) {
    EXPECT_TRUE(check_installable_form(ok)) << ok;
  }
  // The last two addresses both contain "T.AppImage" in a place that does not count. In
  // "get?file=T.AppImage" the path ends in "get", which has no extension, and in
  // "T.AppImage/setup.exe" the last path segment decides, so the answer is .exe.
  const struct {
    const char* url;
    const char* error;
  } refused[] = {
      {"https://u/Tevra_2.0.0_x64_en-US.msi", "the update is a .msi file; this build installs only AppImage updates"},
      {"https://u/tevra_2.0.0_amd64.deb", "the update is a .deb file; this build installs only AppImage updates"},
      {"https://u/get?file=T.AppImage", "the update is a file without extension; this build installs only AppImage updates"},
      {"https://u/T.AppImage/setup.exe", "the update is a .exe file; this build installs only AppImage updates"},
  };
  for (const auto& c : refused) {
    auto r = check_installable_form(c.url);
    // Stops here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.error);
  }
}

// A placeholder is replaced wherever it occurs, in the query as well as in the path: {{target}}
// appears twice and becomes linux both times. The version comes from the settings, while target
// and architecture are those of the build.
TEST(Release, EndpointPlaceholdersAreFilled) {
  UpdaterSettings s;
  s.current_version = "1.10.0";
  EXPECT_EQ(fill_endpoint("https://u/desktop/production/{{target}}/{{arch}}/{{current_version}}?t={{target}}", s),
            "https://u/desktop/production/linux/x86_64/1.10.0?t=linux");
}

}  // namespace
}  // namespace tevra::updater
