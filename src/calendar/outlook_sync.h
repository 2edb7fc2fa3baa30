#pragma once
// Outlook events: the calendar view of every calendar in a window, and the change feed that
// carries its per-calendar delta links in a cursor the page keeps.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/endpoints.h"
#include "calendar/outlook_cursor.h"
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

// Blocking. {events, removed, scopes, cursor}.
[[nodiscard]] Result<Json> outlook_changes_sync(AppState& state, const CalendarEndpoints& endpoints,
                                                std::string_view account_id, std::string_view time_min,
                                                std::string_view time_max, const std::optional<std::string>& cursor);

}  // namespace tevra::calendar
