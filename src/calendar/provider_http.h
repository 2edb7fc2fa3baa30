#pragma once
// GET requests to the Google and Microsoft APIs with a bearer token, bounded in time and size,
// and the error texts the calendar commands build from their outcomes.
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace tevra::calendar {

struct ApiAnswer {
  int status = 0;
  std::string body;
};

// Transport failures give "<prefix>_request_failed:<why>".
[[nodiscard]] Result<ApiAnswer> api_get(std::string_view url, std::string_view token, std::string_view prefix,
                                        std::optional<std::string> prefer = std::nullopt);

// The body as JSON of a 2xx answer: "<prefix>_failed:<body>" for other statuses,
// "<prefix>_parse_failed:<why>" for a body that is not JSON.
[[nodiscard]] Result<Json> api_get_json(std::string_view url, std::string_view token, std::string_view prefix,
                                        std::optional<std::string> prefer = std::nullopt);

// True when `text` begins with `graph_base` + "/".
[[nodiscard]] bool is_graph_link(std::string_view graph_base, std::string_view text);

// A copy of `event` with "calendarId" set (objects only).
[[nodiscard]] Json tag_event_calendar(Json event, std::string_view calendar_key);

// Not blank after trimming Unicode white space.
[[nodiscard]] bool not_blank(std::string_view text);

}  // namespace tevra::calendar
