#pragma once
// CalDAV accounts: discovery of the event calendars, stored logins, and event reports by time
// range. Blocking functions; the commands run them off the task threads.
#include <string>
#include <string_view>
#include <vector>

#include "calendar/cal_http.h"
#include "calendar/dav_xml.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {
struct AppState;
}

namespace tevra::calendar {

[[nodiscard]] std::string principal_probe_body();
[[nodiscard]] std::string home_query_body();
[[nodiscard]] std::string calendar_listing_body();
[[nodiscard]] std::string calendar_query_body(std::string_view start, std::string_view end);

// "20240301T080000Z" from an RFC 3339 UTC instant. Errors: "caldav_time_not_utc:<input>",
// "caldav_time_invalid:<input>".
[[nodiscard]] Result<std::string> format_caldav_time(std::string_view input);

[[nodiscard]] Result<std::vector<CaldavCalendar>> caldav_list_calendars(const CalUrl& url,
                                                                        const CalendarHttpClient& client,
                                                                        const CaldavAuth& auth);
[[nodiscard]] Result<std::vector<CaldavCalendar>> caldav_discover(std::string_view server_url,
                                                                  std::string_view username,
                                                                  std::string_view password);
[[nodiscard]] Json caldav_calendars_json(const std::vector<CaldavCalendar>& calendars);

// The account key.
[[nodiscard]] Result<std::string> caldav_save_credentials(AppState& state, std::string_view server_url,
                                                          std::string_view username, std::string_view password);
[[nodiscard]] Status caldav_delete_credentials(AppState& state, std::string_view server_url,
                                               std::string_view username);
// A JSON array of {calendarId, etag, ics, url}.
[[nodiscard]] Result<Json> caldav_events_sync(AppState& state, std::string_view server_url,
                                              std::string_view username, std::string_view calendar_url,
                                              std::string_view time_min, std::string_view time_max);

}  // namespace tevra::calendar
