// Semantic versions: strict parsing and semver 2.0 precedence.
#include <gtest/gtest.h>

#include "context/app_context.h"
#include "context/semver.h"

namespace tevra::context {
namespace {

// An accepted version has to come back from text() unchanged, build part included.
TEST(SemVer, ParsesOnlyStrictVersions) {
  for (const char* good : {"1.10.0", "0.0.0", "2.0.0-rc.1", "2.0.0-alpha-2.x", "1.0.0+build.7", "1.2.3-beta+exp.sha"}) {
    auto v = parse_semver(good);
    ASSERT_TRUE(v) << good;
    EXPECT_EQ(v->text(), good);
  }
  // Refused are missing or extra parts, leading zeros (also in a numeric pre-release part, as in
  // "-01"), empty parts, surrounding spaces and non-ASCII letters.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                          "1.2.3+", "1.2.3 ", " 1.2.3", "1.2.x", "-1.2.3", "1.2.3-é"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

// Numeric parts compare as numbers, not as text: beta.2 is below beta.11 and 1.9.0 below 1.10.0.
// Neighbours are compared in both directions, so an answer with the wrong sign in one direction is
// caught.
TEST(SemVer, OrdersByPrecedence) {
  // Each version is below the next one.
  const char* ascending[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.9.0",            "1.10.0",        "1.10.1",           "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = *parse_semver(ascending[i]);
    auto b = *parse_semver(ascending[i + 1]);
    EXPECT_TRUE(compare_semver(a, b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare_semver(b, a) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata takes no part in precedence.
  EXPECT_TRUE(compare_semver(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")) == 0);
}

TEST(PackageInfo, MatchesTheConfiguredVersion) {
  const auto& info = package_info();
  EXPECT_EQ(info.name, "Tevra");
  EXPECT_EQ(info.crate_name, "tevra");
  EXPECT_EQ(info.authors, "");
  EXPECT_EQ(info.description, "");
  EXPECT_EQ(info.version.text(), AppConfig{}.version);
}

TEST(WindowIcon, IsAnEmbeddedPng) {
  const auto png = window_icon_png();
  // Makes the slices below stay in range. A PNG has 8 signature bytes and a 4-byte chunk length,
  // so the first chunk's type begins at 12.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
}

}  // namespace
}  // namespace tevra::context
