#pragma once
// The Microsoft Graph answers the Outlook sync reads, taken apart without the network: calendar-list
// pages, calendar-view pages and change-feed pages with their removed items and paging links.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace tevra::calendar {

// The member's text; none for a non-object, a missing key or another type.
[[nodiscard]] std::optional<std::string> string_member(const Json& o, const char* key);

// Every page of a Graph collection is an object with a "value" array, also when it holds nothing.
// A page without one is not read as an empty page: in a calendar list that would drop every
// calendar, and in a change feed it would empty the window. Errors say why, in the JSON reader's
// words: "invalid type: …, expected struct", "missing field `value`", "duplicate field `value`",
// "invalid type: …, expected a sequence"; a paging link of another type than a string (null is
// absent): "invalid type: …, expected a string".

// Appends the non-blank ids of one calendar-list page, in order; "microsoft_calendars_parse_failed:<why>".
[[nodiscard]] Status collect_calendar_ids(const Json& page, std::vector<std::string>& ids);

// "@odata.nextLink" of a page: none when absent or null; "<prefix>_parse_failed:<why>" for another type.
[[nodiscard]] Result<std::optional<std::string>> next_link_of(const Json& page, std::string_view prefix);

struct ViewPage {
  std::vector<Json> events;
  std::optional<std::string> next_link;
};
// One calendar-view page: its event values (whatever their shape) and "@odata.nextLink";
// "microsoft_events_parse_failed:<why>".
[[nodiscard]] Result<ViewPage> read_view_page(Json page);

struct DeltaPage {
  std::vector<Json> events;           // items with an id and no "@removed"
  std::vector<std::string> removed;   // ids of items marked "@removed"
  std::optional<std::string> delta_link;
  std::optional<std::string> next_link;
};
// One change-feed page from its body; "microsoft_events_parse_failed:<why>" when it is not JSON or
// not a page.
[[nodiscard]] Result<DeltaPage> read_delta_page(std::string_view body);

// True when an error answer says the change feed's state is lost and a fresh round is needed.
[[nodiscard]] bool mentions_lost_sync_state(std::string body);

}  // namespace tevra::calendar
