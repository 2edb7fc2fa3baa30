#pragma once
// Outlook events: the calendar view of every calendar in a window, and the change feed that
// carries its per-calendar delta links in a cursor the page keeps.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/endpoints.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {
struct AppState;
}

namespace tevra::calendar {

inline constexpr int kGraphPageCap = 200;
inline constexpr std::size_t kMaxCursorBytes = 262'144;
inline constexpr std::size_t kMaxOutlookCalendars = 10'000;

// Blocking. A JSON array of Graph events tagged with their calendar key.
[[nodiscard]] Result<Json> outlook_events_sync(AppState& state, const CalendarEndpoints& endpoints,
                                               std::string_view account_id, std::string_view time_min,
                                               std::string_view time_max);

// "1970-01-01T00:00:00.000Z" form of an instant in milliseconds.
[[nodiscard]] std::string window_text(std::int64_t ms);
// An RFC 3339 instant ("T", "t" or a blank between date and time) in milliseconds, or "microsoft_bad_window".
[[nodiscard]] Result<std::int64_t> parse_window_bound(std::string_view text);

struct CursorEntry {
  std::string token;
  std::string time_min;
  std::string time_max;
};
// Calendar key → entry, in ascending key order.
using CursorMap = std::vector<std::pair<std::string, CursorEntry>>;

// None when the text is not a usable version-1 cursor.
[[nodiscard]] std::optional<CursorMap> read_cursor(std::string_view text);
[[nodiscard]] std::string write_cursor(const CursorMap& calendars);

// Blocking. {events, removed, scopes, cursor}.
[[nodiscard]] Result<Json> outlook_changes_sync(AppState& state, const CalendarEndpoints& endpoints,
                                                std::string_view account_id, std::string_view time_min,
                                                std::string_view time_max, const std::optional<std::string>& cursor);

}  // namespace tevra::calendar
