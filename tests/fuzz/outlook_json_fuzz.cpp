// libFuzzer target for the Microsoft Graph answers the Outlook calendar reads: calendar-list,
// calendar-view and change-feed pages, the signed-in user and the calendar list of a connect, an
// error answer's lost-sync wording, and the change-feed cursor with its window bounds.
// Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "calendar/connect_pages.h"
#include "calendar/outlook_cursor.h"
#include "calendar/outlook_pages.h"
#include "calendar/provider_http.h"
#include "util/json_read.h"

using namespace tevra;
using namespace tevra::calendar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const std::string graph = "https://graph.microsoft.com/v1.0";

  if (auto page = read_delta_page(text)) {
    for (const Json& e : page->events) (void)tag_event_calendar(e, "outlook:a@b.example:c");
    if (page->delta_link) (void)is_graph_link(graph, *page->delta_link);
    if (page->next_link) (void)is_graph_link(graph, *page->next_link);
  }
  (void)mentions_lost_sync_state(std::string(text));

  if (auto parsed = parse_json(text)) {
    std::vector<std::string> ids;
    (void)collect_calendar_ids(*parsed, ids);
    if (auto next = next_link_of(*parsed, "microsoft_calendars"); next && *next) (void)is_graph_link(graph, **next);
    if (auto me = read_outlook_me(*parsed)) (void)read_outlook_calendars(*parsed, me->email);
    (void)read_outlook_calendars(*parsed, "a@b.example");
    if (auto view = read_view_page(std::move(*parsed))) {
      for (Json& e : view->events) (void)tag_event_calendar(std::move(e), "outlook:a@b.example:c");
    }
  }

  if (auto cursor = read_cursor(text)) (void)write_cursor(*cursor);
  if (auto ms = parse_window_bound(text)) (void)window_text(*ms);
  return 0;
}
