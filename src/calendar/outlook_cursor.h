#pragma once
// The window bounds and the cursor of the Outlook change feed: the texts the page sends and keeps,
// read and written without the network.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace tevra::calendar {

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

}  // namespace tevra::calendar
