// A fetched feed is passed on only when it is a whole calendar: an empty answer, an error page or
// a calendar cut short is refused with its cause instead of reading as a feed without events.
#include <gtest/gtest.h>

#include "calendar/ics_check.h"

namespace tevra::calendar {
namespace {

// Nests an alarm inside an event and a zone rule inside a zone, so a reader has to match END lines
// at several levels. The cut cases below find their places by searching this text for SUMMARY and
// for the last END:VCALENDAR, so both must stay in it.
const std::string kFeed =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nEND:STANDARD\r\n"
    "END:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20240305T100000Z\r\nSUMMARY:Planning\r\n"
    "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

TEST(IcsFeedCheck, PassesWholeCalendarsAndNamesWhatIsWrongWithTheRest) {
  // Refusals fall into groups: nothing but white space is empty_body, a start other than
  // BEGIN:VCALENDAR is not_icalendar, text that ends with a component still open is incomplete,
  // and a wrong line within or after a calendar is malformed. Cutting 6 characters off the feed
  // leaves END:VCALE as its last line, which counts as incomplete and not as a mismatched END.
  const struct {
    const char* what;
    std::string text;
    const char* error;  // nullptr: passed on
  } cases[] = {
      {"a calendar with zones, events and alarms", kFeed, nullptr},
      {"a calendar without events", "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n", nullptr},
      {"bare line feeds, lower case, a byte-order mark, blank lines",
       "\xEF\xBB\xBF\nbegin:vcalendar\nBEGIN:VEVENT\nUID:x\nend:vevent \n\nEND:VCALENDAR\n\n", nullptr},
      {"two calendars in one stream", kFeed + kFeed, nullptr},
      {"a folded END line", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VEV\r\n ENT\r\nEND:VCALENDAR", nullptr},
      {"folded property text mentioning END", "BEGIN:VCALENDAR\r\nDESCRIPTION:a\r\n END:VCALENDAR\r\nEND:VCALENDAR",
       nullptr},
      {"an empty body", "", "empty_body"},
      {"white space only", " \r\n\r\n\t", "empty_body"},
      {"an HTML page", "<!DOCTYPE html>\n<html><body>Sign in</body></html>", "not_icalendar"},
      {"plain text", "Service temporarily unavailable", "not_icalendar"},
      {"another component at the top", "BEGIN:VEVENT\r\nUID:x\r\nEND:VEVENT\r\n", "not_icalendar"},
      {"an END first", "END:VCALENDAR\r\n", "not_icalendar"},
      {"cut inside an event", kFeed.substr(0, kFeed.find("SUMMARY")), "incomplete"},
      {"cut after the last event", kFeed.substr(0, kFeed.rfind("END:VCALENDAR")), "incomplete"},
      {"cut inside the last line", kFeed.substr(0, kFeed.size() - 6), "incomplete"},
      {"an END of another component", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VTODO\r\nEND:VCALENDAR", "malformed"},
      {"an error page after the calendar", kFeed + "<html>Error</html>", "malformed"},
      {"a component without a name", "BEGIN:VCALENDAR\r\nBEGIN:\r\nEND:\r\nEND:VCALENDAR", "malformed"},
  };
  for (const auto& c : cases) {
    auto checked = check_ics_feed(c.text);
    if (c.error == nullptr) {
      // GoogleTest evaluates the streamed message only when the expectation fails, so error() is
      // not called on a feed that passed.
      EXPECT_TRUE(checked) << c.what << ": " << checked.error();
    } else {
      // The word "passed" stands in for an error when a bad feed is let through, so the failure
      // message shows what happened.
      EXPECT_EQ(checked ? std::string("passed") : checked.error(), c.error) << c.what;
    }
  }
}

TEST(IcsFeedCheck, NestingIsBounded) {
  // Counts the calendar itself as the first level, hence loops that start at 1: a depth of 3 gives
  // VCALENDAR around two X-LEVEL components.
  auto nested = [](std::size_t depth) {
    std::string text = "BEGIN:VCALENDAR\r\n";
    for (std::size_t i = 1; i < depth; ++i) text += "BEGIN:X-LEVEL\r\n";
    for (std::size_t i = 1; i < depth; ++i) text += "END:X-LEVEL\r\n";
    return text + "END:VCALENDAR\r\n";
  };
  // The limit is inclusive: kIcsMaxDepth levels pass and one more is refused.
  EXPECT_TRUE(check_ics_feed(nested(kIcsMaxDepth)));
  EXPECT_EQ(check_ics_feed(nested(kIcsMaxDepth + 1)).error(), "too_deep");
  EXPECT_EQ(check_ics_feed(nested(200'000)).error(), "too_deep");
}

}  // namespace
}  // namespace tevra::calendar
