// Window bounds and the change-feed cursor text.
#include <gtest/gtest.h>

#include "calendar/outlook_sync.h"

namespace tevra::calendar {
namespace {

// Accepted texts are parsed to an instant and written back in UTC with three fraction digits. An
// offset is subtracted: 08:00 at +02:30 becomes 05:30, and 00:00 at -01:00 becomes 01:00. The 1969
// case lies half a second before the epoch, where rounding toward zero would give the wrong
// second.
TEST(OutlookWindow, ParsesBoundsAndWritesWindowTexts) {
  struct Case {
    const char* in;
    const char* window;  // window text of the parsed instant, or "" when refused
  } cases[] = {
      {"2024-03-01T08:00:00Z", "2024-03-01T08:00:00.000Z"},
      {"2024-03-01t08:00:00.123456z", "2024-03-01T08:00:00.123Z"},
      {"2024-03-01 08:00:00+02:30", "2024-03-01T05:30:00.000Z"},
      {"2024-03-01T00:00:00-01:00", "2024-03-01T01:00:00.000Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00.000Z"},
      {"9999-12-31T00:00:00Z", "9999-12-31T00:00:00.000Z"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
      {"2023-02-29T00:00:00Z", ""},
      {"2024-03-01T24:00:00Z", ""},
      {"2024-03-01T08:00:00", ""},
      {"2024-03-01T08:00:00.Z", ""},
      {"2024-03-01T08:00:00Zjunk", ""},
      {"2024-03-01", ""},
  };
  for (const auto& c : cases) {
    auto ms = parse_window_bound(c.in);
    // An empty expectation marks a refusal: an impossible date or hour, a missing offset, a dot
    // without digits, trailing text or a bare date.
    if (*c.window == '\0') {
      ASSERT_FALSE(ms) << c.in;
      EXPECT_EQ(ms.error(), "microsoft_bad_window");
    } else {
      ASSERT_TRUE(ms) << c.in;
      EXPECT_EQ(window_text(*ms), c.window) << c.in;
    }
  }
}

TEST(OutlookCursor, ReadsOnlyUsableVersionOneCursors) {
  // Bounds written with milliseconds, so the round trip below can tell them from bounds written
  // without.
  const std::string entry = R"({"token":"t","timeMin":"2024-03-01T00:00:00.000Z","timeMax":"2024-04-01T00:00:00.000Z"})";
  struct Case {
    std::string text;
    bool readable;
  } cases[] = {
      {R"({"v":1,"calendars":{"k":)" + entry + "}}", true},
      {R"(  {"calendars":{},"v":1,"x":true}  )", true},
      {R"({"v":2,"calendars":{}})", false},
      {R"({"v":1})", false},
      {R"({"v":1,"v":1,"calendars":{}})", false},
      {R"({"v":1,"calendars":{"k":{"token":"","timeMin":"2024-03-01T00:00:00Z","timeMax":"2024-04-01T00:00:00Z"}}})",
       false},
      {R"({"v":1,"calendars":{"k":{"token":"t","timeMin":"soon","timeMax":"2024-04-01T00:00:00Z"}}})", false},
      {R"({"v":1,"calendars":{}} trailing)", false},
      {"not json", false},
  };
  // Key order, outer blanks and unknown keys are tolerated. A repeated "v", a missing "calendars"
  // or text after the object is not, and one entry with an empty token or unparsable bound makes
  // the whole cursor unreadable.
  for (const auto& c : cases) EXPECT_EQ(read_cursor(c.text).has_value(), c.readable) << c.text;

  // A repeated calendar key keeps its last entry; writing sorts the keys.
  auto read = read_cursor(R"({"v":1,"calendars":{"b":)" + entry + R"(,"a":)" + entry + R"(,"b":{"token":"last",)"
                          R"("timeMin":"2024-03-01T00:00:00Z","timeMax":"2024-04-01T00:00:00Z"}}})");
  ASSERT_TRUE(read);
  // Three entries were read, but "b" occurs twice, so two remain.
  ASSERT_EQ(read->size(), 2u);
  // Bounds come back exactly as they were read: "a" keeps its milliseconds and "b" gains none.
  // Sorted keys make the text independent of the input order.
  EXPECT_EQ(write_cursor(*read),
            R"({"v":1,"calendars":{"a":{"token":"t","timeMin":"2024-03-01T00:00:00.000Z","timeMax":)"
            R"("2024-04-01T00:00:00.000Z"},"b":{"token":"last","timeMin":"2024-03-01T00:00:00Z","timeMax":)"
            R"("2024-04-01T00:00:00Z"}}})");
}

}  // namespace
}  // namespace tevra::calendar
