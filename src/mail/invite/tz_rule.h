#pragma once
// A POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3", "<+0330>-3:30"): the form of
// the TZ variable and of the footer of compiled zone files, which gives the
// offsets after the file's last listed transition.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tevra {

struct TzRuleDate {
  enum class Kind { julian_no_leap, zero_based, month_week_day } kind = Kind::month_week_day;
  int day = 0;  // Jn: 1..365; n: 0..365; Mm.w.d: the weekday, 0 = Sunday
  int month = 0;
  int week = 0;  // 1..5, 5 = the last one of the month
  std::int32_t time = 7200;  // seconds after local midnight, may be negative or past 24 h
};

struct TzRule {
  std::int32_t std_offset = 0;  // seconds east of UTC
  std::optional<std::int32_t> dst_offset;  // none: no daylight-saving time
  TzRuleDate start, end;

  // The offset in force at `t`, seconds since the epoch.
  [[nodiscard]] std::int32_t offset_at(std::int64_t t) const;
};

// None when the text isn't a rule.
[[nodiscard]] std::optional<TzRule> parse_tz_rule(std::string_view text);

}  // namespace tevra
