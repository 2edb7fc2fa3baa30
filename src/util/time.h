#pragma once
// Wall-clock instants and RFC 3339 text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tevra {

// Milliseconds since the Unix epoch, wall clock.
[[nodiscard]] std::int64_t now_ms();

// A wait that grows with each failure in a row, in milliseconds: `first` after none (`previous` none
// or not positive), else `previous` doubled, never longer than `longest` nor shorter than `first`.
[[nodiscard]] std::int64_t doubled_wait_ms(std::optional<std::int64_t> previous, std::int64_t first,
                                           std::int64_t longest);

// RFC 3339 in UTC with "+00:00" and the fewest fraction digits (none, 3, 6 or 9
// as the instant needs), e.g. "2026-12-14T05:20:47.5+00:00" is written "...47.500+00:00".
[[nodiscard]] std::string rfc3339_from_ms(std::int64_t ms);
[[nodiscard]] std::string rfc3339_from_ns(std::int64_t ns);
[[nodiscard]] std::string rfc3339_now();

// Parses RFC 3339 text with any offset ("Z" or "+hh:mm"); nanoseconds since the epoch.
[[nodiscard]] std::optional<std::int64_t> parse_rfc3339_ns(std::string_view text);
[[nodiscard]] std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace tevra
