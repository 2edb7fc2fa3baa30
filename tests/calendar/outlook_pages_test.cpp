// Graph pages as the Outlook sync reads them: a page that is not a Graph collection page is an
// error naming why, never an empty page (an empty calendar list would drop every calendar, an
// empty change-feed page would empty the window).
#include <gtest/gtest.h>

#include "calendar/outlook_pages.h"
#include "util/json_read.h"

namespace tevra::calendar {
namespace {

struct PageCase {
  const char* body;
  const char* why;  // after "<prefix>_parse_failed:"; nullptr when the page reads
};

const PageCase kPages[] = {
    {R"({"value":[]})", nullptr},
    {R"({"value":[],"@odata.nextLink":null})", nullptr},
    {R"({})", "missing field `value`"},
    {R"({"@odata.nextLink":"https://graph.microsoft.com/v1.0/me/calendars?$skip=10"})", "missing field `value`"},
    {R"({"value":null})", "invalid type: null, expected a sequence"},
    {R"({"value":{"id":"c1"}})", "invalid type: map, expected a sequence"},
    {R"({"value":[],"value":[]})", "duplicate field `value`"},
    {R"([])", "invalid type: sequence, expected struct"},
    {R"("<html>")", "invalid type: string \"<html>\", expected struct"},
    {R"({"value":[],"@odata.nextLink":7})", "invalid type: integer `7`, expected a string"},
};

std::string outcome(const Status& s) { return s ? "read" : s.error(); }

TEST(OutlookPages, CalendarListAndViewPagesMustBeCollectionPages) {
  for (const auto& c : kPages) {
    auto page = parse_json(c.body);
    ASSERT_TRUE(page) << c.body;
    std::vector<std::string> ids;
    Status listed = collect_calendar_ids(*page, ids);
    if (auto next = next_link_of(*page, "microsoft_calendars"); listed && !next) listed = fail(next.error());
    auto view = read_view_page(*page);
    auto delta = read_delta_page(c.body);
    const std::string read = "read";
    EXPECT_EQ(outcome(listed), c.why ? "microsoft_calendars_parse_failed:" + std::string(c.why) : read) << c.body;
    EXPECT_EQ(view ? read : view.error(), c.why ? "microsoft_events_parse_failed:" + std::string(c.why) : read)
        << c.body;
    EXPECT_EQ(delta ? read : delta.error(), c.why ? "microsoft_events_parse_failed:" + std::string(c.why) : read)
        << c.body;
  }
  // A delta link of another type than a text is a broken page too.
  EXPECT_EQ(read_delta_page(R"({"value":[],"@odata.deltaLink":false})").error(),
            "microsoft_events_parse_failed:invalid type: boolean `false`, expected a string");
  EXPECT_EQ(read_delta_page("<html>").error().rfind("microsoft_events_parse_failed:", 0), 0u);
}

TEST(OutlookPages, ReadPagesKeepTheirItemsAndLinks) {
  std::vector<std::string> ids;
  ASSERT_TRUE(collect_calendar_ids(*parse_json(R"({"value":[{"id":"a"},{"id":" "},{"id":3},{"id":"b"}]})"), ids));
  ASSERT_TRUE(collect_calendar_ids(*parse_json(R"({"value":[{"id":"c"}]})"), ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));

  auto view = read_view_page(*parse_json(R"({"value":[{"id":"e1"},7],"@odata.nextLink":"https://g/v1.0/n"})"));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->events.size(), 2u);
  EXPECT_EQ(view->next_link, "https://g/v1.0/n");

  auto delta = read_delta_page(R"({"value":[{"id":"x","@removed":{}},{"id":"y"},{"subject":"no id"}],)"
                               R"("@odata.deltaLink":"https://g/v1.0/d"})");
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->removed, (std::vector<std::string>{"x"}));
  ASSERT_EQ(delta->events.size(), 1u);
  EXPECT_EQ(delta->delta_link, "https://g/v1.0/d");
  EXPECT_FALSE(delta->next_link);
}

}  // namespace
}  // namespace tevra::calendar
