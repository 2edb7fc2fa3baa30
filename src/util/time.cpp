/*
 * Converts between epoch counts and RFC 3339 text, and works out retry waits. Both directions meet
 * in whole seconds plus a fraction of 0 to 999,999,999 nanoseconds: instants before 1970 have
 * negative seconds, yet the fraction still counts forward. Formatting splits the seconds into days
 * and time of day, then turns days into a date; parsing checks the fields, turns the date into
 * days and takes off the offset.
 */
#include "util/time.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace tevra {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t doubled_wait_ms(std::optional<std::int64_t> previous, std::int64_t first, std::int64_t longest) {
  // Raises a `first` below 1 to 1 and a `longest` below `first` to `first`, so the result is
  // always positive.
  first = std::max<std::int64_t>(first, 1);
  longest = std::max(longest, first);
  if (!previous || *previous <= 0) return first;
  // Compared with half of `longest` so that doubling cannot overflow. With `longest` 60000, 20000
  // gives 40000 and 30000 gives 60000.
  return *previous >= longest / 2 ? longest : std::max(*previous * 2, first);
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. For 1970-01-01 the month index is 10, so this is 1532 / 5
  // = 306; with era 4 and year 369 of it, the result comes to day 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil: finds the 400-year era, the year in it, then the March-based
// month and day. Day 0 gives month index 10 and day 1, so January, and the last line moves 1969 on
// to 1970.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division truncates towards zero, so a negative inexact quotient goes one lower. Second -1
  // falls on day -1 with 86399 s left, which is 23:59:59 on 1969-12-31.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

namespace {

// `frac` is in nanoseconds, 0 to 999,999,999.
std::string format_rfc3339(std::int64_t secs, std::int64_t frac) {
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t sod = secs - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                        static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                        static_cast<long long>(sod % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    // Picks the shortest form that loses nothing: 500,000,000 gives ".500", 1,000 gives ".000001".
    if (frac % 1'000'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(frac / 1'000'000));
    } else if (frac % 1'000 == 0) {
      std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(frac / 1'000));
    } else {
      std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    }
    out += buf;
  }
  out += "+00:00";
  return out;
}

}  // namespace

std::string rfc3339_from_ns(std::int64_t ns) {
  const std::int64_t secs = floor_div(ns, 1'000'000'000);
  return format_rfc3339(secs, ns - secs * 1'000'000'000);
}

// From the milliseconds themselves: far dates have no nanosecond count.
std::string rfc3339_from_ms(std::int64_t ms) {
  const std::int64_t secs = floor_div(ms, 1000);
  return format_rfc3339(secs, (ms - secs * 1000) * 1'000'000);
}

std::string rfc3339_now() {
  using namespace std::chrono;
  return rfc3339_from_ns(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

namespace {

struct Rfc3339Parts {
  std::int64_t secs = 0;  // seconds since the epoch, UTC
  std::int64_t frac = 0;  // nanoseconds, 0 to 999,999,999
};

std::optional<Rfc3339Parts> parse_rfc3339_parts(std::string_view t) {
  auto digits = [&](size_t pos, size_t count, std::int64_t& out) {
    if (pos + count > t.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + count; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  std::int64_t y, mo, d, h, mi, s;
  // Twenty characters are the 19 of date and time and at least one for the zone; this check makes
  // the fixed positions up to 18 readable.
  if (!digits(0, 4, y) || t.size() < 20 || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' || !digits(8, 2, d)) {
    return std::nullopt;
  }
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  if (!digits(11, 2, h) || t[13] != ':' || !digits(14, 2, mi) || t[16] != ':' || !digits(17, 2, s)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
  size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Digits after the ninth are read but dropped, so a longer fraction is cut, not rounded.
      if (scale > 0) {
        frac += (t[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= t.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    std::int64_t oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(pos + 4, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    // Local time is ahead of UTC for "+", so the offset is subtracted below: 12:00+02:00 gives
    // 7200 and becomes 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the text invalid.
  if (pos != t.size()) return std::nullopt;
  if (s == 60) s = 59;  // leap second: clamp
  const std::int64_t secs =
      days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s - offset;
  return Rfc3339Parts{secs, frac};
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ns(std::string_view text) {
  auto parts = parse_rfc3339_parts(text);
  if (!parts) return std::nullopt;
  // Nanoseconds reach only to the years 1677 to 2262; a date beyond has no value here.
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(parts->secs, std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, parts->frac, &ns))
    return std::nullopt;
  return ns;
}

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  auto parts = parse_rfc3339_parts(text);
  if (!parts) return std::nullopt;
  // Four-digit years keep this product well within range. The fraction counts forward, so cutting
  // it rounds to the earlier millisecond, before 1970 too.
  return parts->secs * 1000 + parts->frac / 1'000'000;
}

}  // namespace tevra
