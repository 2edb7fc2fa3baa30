#pragma once
// Invitation times to instants: "Z" is UTC; a TZID naming a zone of the
// system's time-zone database is honoured; anything else is a local time of
// the computer's own zone.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tevra {

// Milliseconds since the epoch, or none when the text doesn't parse or names
// a local time skipped by a daylight-saving change (a repeated local time
// takes the earlier instant).
[[nodiscard]] std::optional<std::int64_t> parse_ics_time(std::string_view text,
                                                         std::optional<std::string_view> tzid = std::nullopt);

// The same with an explicit zone folder and local-zone file (for tests).
[[nodiscard]] std::optional<std::int64_t> parse_ics_time_in(std::string_view text,
                                                            std::optional<std::string_view> tzid,
                                                            const std::filesystem::path& zoneinfo_dir,
                                                            const std::filesystem::path& local_zone_file);

}  // namespace tevra
