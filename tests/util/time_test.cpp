/*
 * Checks conversion between RFC 3339 text and counts of nanoseconds or milliseconds since 1970, in
 * both directions. The nanosecond count has a much shorter range of dates, so a valid date can
 * have a millisecond value and no nanosecond one.
 */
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
  // Includes a month 13, February 29 in a common year, missing offsets, an offset without its
  // colon and a point without digits.
  for (const char* bad : {"", "2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z", "2026-01-01 00:00:00",
                          "2026-01-01T00:00:00", "2026-01-01T00:00:00+0100", "2026-01-01T00:00:00.Z"}) {
    EXPECT_FALSE(parse_rfc3339_ns(bad).has_value()) << bad;
  }
}

TEST(Rfc3339, dates_past_the_nanosecond_range_have_no_nanosecond_value) {
  // Found by fuzzing: the year 3024 overflowed the nanosecond count.
  EXPECT_FALSE(parse_rfc3339_ns("3024-03-05T10:00:00.123456789+05:30").has_value());
  EXPECT_FALSE(parse_rfc3339_ns("1600-01-01T00:00:00Z").has_value());
  // Digits below a millisecond are dropped: .123456789 contributes 123.
  EXPECT_EQ(parse_rfc3339_ms("3024-03-05T10:00:00.123456789+05:30"), 33266521800123);
  EXPECT_EQ(parse_rfc3339_ms("1969-12-31T23:59:59.5Z"), -500);
  // The largest signed 64-bit value, so the last instant with a nanosecond count.
  EXPECT_EQ(parse_rfc3339_ns("2262-04-11T23:47:16.854775807Z"), 9223372036854775807);
  EXPECT_EQ(rfc3339_from_ms(253402300799500), "9999-12-31T23:59:59.500+00:00");
  EXPECT_EQ(rfc3339_from_ms(-500), "1969-12-31T23:59:59.500+00:00");
}

}  // namespace
}  // namespace tevra
