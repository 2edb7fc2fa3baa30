/*
 * Converts instants in milliseconds to and from the date texts of a window, and the cursor text to
 * and from its calendar entries. Dates are computed by hand on 64-bit integers, with divisions
 * that round down so that instants before 1970 work. Reading a cursor is all or nothing: one bad
 * entry makes the whole text unreadable. Entry bounds pass through the same parser as
 * parse_window_bound, so a caller can parse them again without a failure.
 */
#include "calendar/outlook_cursor.h"

#include <fmt/format.h>

#include <map>

#include "util/json.h"
#include "util/json_read.h"

namespace tevra::calendar {

std::string window_text(std::int64_t ms) {
  // Plain division rounds toward zero, so negative values are shifted first. For ms = -1 this
  // gives secs = -1, millis = 999, days = -1 and rem = 86399, printed as 1969-12-31T23:59:59.999Z.
  std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int millis = static_cast<int>(ms - secs * 1000);
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  std::int64_t rem = secs - days * 86400;
  // Civil date from days since 1970-01-01.
  std::int64_t z = days + 719468;
  // An era is 400 years, or 146097 days, and starts on March 1, which puts the leap day at the end
  // of a year. Day 0 gives z = 719468, era 4, doe 135080, yoe 369 and doy 306, then mp 10, d 1 and
  // m 1.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February still belong to the March-based year before: the 1969 of the example
  // above becomes 1970.
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, rem / 3600, (rem / 60) % 60, rem % 60,
                     millis);
}

namespace {

// Inverse of the date steps in window_text. It checks nothing, so month and day must already be
// valid.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Milliseconds of an RFC 3339 date-time; years up to 9999 (nanosecond counts stop at 2262).
std::optional<std::int64_t> rfc3339_ms(std::string_view t) {
  // Reads exactly n digits; a sign, a blank or the end of the text gives none.
  auto num = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    if (pos + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  // The shortest accepted form has 20 characters, and this length test must come first because the
  // fixed positions are indexed directly.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (*y % 4 == 0 && *y % 100 != 0) || *y % 400 == 0;
  // The month range is tested before it indexes kDays. The table allows 29 days in February, so
  // the leap test refuses 2023-02-29 and lets 2024-02-29 pass.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > kDays[*mo - 1] || (*mo == 2 && *d == 29 && !leap)) return std::nullopt;
  // Second 60 is a leap second; the sum below carries it into the next minute.
  if (*h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  std::size_t pos = 19;
  int millis = 0;
  if (pos < t.size() && t[pos] == '.') {
    std::size_t digits = 0;
    ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Digits after the third are dropped, not rounded: ".1239" gives 123, while ".5" is padded
      // to 500.
      if (digits < 3) millis = millis * 10 + (t[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 3; ++i) millis *= 10;
  }
  std::int64_t offset_min = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
    if (!oh || !om || pos + 3 >= t.size() || t[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // The offset is subtracted later: 12:00+02:00 has offset_min = 120 and means 10:00 UTC.
    offset_min = (*oh * 60 + *om) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  std::int64_t secs = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 +
                      *h * 3600 + *mi * 60 + *s - offset_min * 60;
  return secs * 1000 + millis;
}

}  // namespace

Result<std::int64_t> parse_window_bound(std::string_view text) {
  auto ms = rfc3339_ms(text);
  if (!ms) return fail("microsoft_bad_window");
  return *ms;
}

std::optional<CursorMap> read_cursor(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& o = *parsed;
  for (const char* k : {"v", "calendars"}) {
    if (!o.contains(k) || has_duplicate_key(o, k)) return std::nullopt;
  }
  auto v = read_unsigned_byte(o["v"]);
  if (!v || *v != 1 || !o["calendars"].is_object()) return std::nullopt;
  std::map<std::string, CursorEntry> entries;  // a repeated calendar key keeps its last entry
  for (auto it = o["calendars"].begin(); it != o["calendars"].end(); ++it) {
    const Json& e = it.value();
    if (!e.is_object()) return std::nullopt;
    CursorEntry entry;
    for (auto [k, out] : {std::pair{"token", &entry.token}, std::pair{"timeMin", &entry.time_min},
                          std::pair{"timeMax", &entry.time_max}}) {
      if (!e.contains(k) || has_duplicate_key(e, k) || !e[k].is_string()) return std::nullopt;
      *out = e[k].get<std::string>();
    }
    // An empty token or an unreadable bound rejects the whole cursor, not just this entry.
    if (entry.token.empty() || !rfc3339_ms(entry.time_min) || !rfc3339_ms(entry.time_max)) {
      return std::nullopt;
    }
    entries[it.key()] = std::move(entry);
  }
  return CursorMap(entries.begin(), entries.end());
}

std::string write_cursor(const CursorMap& calendars) {
  // Points into `calendars` instead of copying entries. A repeated key keeps its last entry, as in
  // read_cursor.
  std::map<std::string, const CursorEntry*> sorted;
  for (const auto& [k, e] : calendars) sorted[k] = &e;
  Json map = Json::object();
  for (const auto& [k, e] : sorted) {
    Json j = Json::object();
    j["token"] = e->token;
    j["timeMin"] = e->time_min;
    j["timeMax"] = e->time_max;
    map[k] = std::move(j);
  }
  Json out = Json::object();
  out["v"] = 1;
  out["calendars"] = std::move(map);
  return json_text(out);
}

}  // namespace tevra::calendar
