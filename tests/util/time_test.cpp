#include "util/time.h"

#include <gtest/gtest.h>

namespace tevra {
namespace {

TEST(Rfc3339, writes_utc_with_fewest_fraction_digits) {
  struct Case {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1'500'000'000, "1970-01-01T00:00:01.500+00:00"},
      {1'000'001'000, "1970-01-01T00:00:01.000001+00:00"},
      {1'000'000'001, "1970-01-01T00:00:01.000000001+00:00"},
      {-1'000'000'000, "1969-12-31T23:59:59+00:00"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_from_ns(c.ns), c.text) << c.ns;
}

TEST(Rfc3339, reads_offsets_and_rejects_malformed_text) {
  EXPECT_EQ(parse_rfc3339_ms("1970-01-01T01:00:00+01:00"), 0);
  EXPECT_EQ(parse_rfc3339_ms("1970-01-01T00:00:00.25Z"), 250);
  EXPECT_EQ(parse_rfc3339_ms("1969-12-31T19:00:00-05:00"), 0);
  EXPECT_EQ(parse_rfc3339_ns(rfc3339_from_ns(1'734'150'000'123'456'789)), 1'734'150'000'123'456'789);
  for (const char* bad : {"", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z", "2026-01-01 00:00:00",
                          "2026-01-01T00:00:00", "2026-01-01T00:00:00+0100", "2026-01-01T00:00:00.Z"}) {
    EXPECT_FALSE(parse_rfc3339_ns(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tevra
