#pragma once
// Whether a fetched feed is a whole iCalendar stream: one or more VCALENDAR objects with every
// component closed. Only the BEGIN and END lines are read; the page parses the rest.
#include <cstddef>
#include <string_view>

#include "util/result.h"

namespace tevra::calendar {

// Components nested deeper than this are refused; real calendars nest three or four deep.
inline constexpr std::size_t kIcsMaxDepth = 64;

// The error names the cause: "empty_body"; "not_icalendar" (it does not begin with a VCALENDAR,
// as an HTML page or a plain text); "incomplete" (a component is still open at the end: the text
// was cut); "malformed" (an END that closes another component, lines outside any calendar after
// one, a component without a name); "too_deep".
[[nodiscard]] Status check_ics_feed(std::string_view text);

}  // namespace tevra::calendar
