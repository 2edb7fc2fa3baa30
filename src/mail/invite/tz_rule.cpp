/*
 * Turns a POSIX TZ string into a TzRule and computes the UTC offset in force at an instant.
 * parse_tz_rule drives one Reader from left to right through name, duration and rule_date; each
 * takes up where the last one stopped, so the order of the calls is the grammar, and a failure in
 * one of them rejects the whole text. offset_at places the two rule dates in the local year of the
 * instant and compares the instant with them.
 */
#include "mail/invite/tz_rule.h"

#include <cctype>
#include <chrono>

namespace tevra {
namespace {

// A cursor over the text. peek gives '\0' at the end, so eat and number can look ahead there
// without a bounds check of their own.
struct Reader {
  std::string_view s;
  std::size_t i = 0;

  [[nodiscard]] bool done() const { return i >= s.size(); }
  [[nodiscard]] char peek() const { return done() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  // Up to `max_digits` digits; none when there is no digit.
  std::optional<int> number(int max_digits) {
    int v = 0, n = 0;
    while (n < max_digits && std::isdigit(static_cast<unsigned char>(peek())) != 0) {
      v = v * 10 + (s[i++] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    return v;
  }
};

// A zone abbreviation: three or more letters, or anything between < and >.
bool name(Reader& r) {
  if (r.eat('<')) {
    const std::size_t from = r.i;
    while (!r.done() && r.peek() != '>') {
      const char c = r.peek();
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-') return false;
      ++r.i;
    }
    // The length is checked before the closing bracket is taken: in "<+0330>" the five characters
    // between the brackets count.
    return r.i - from >= 3 && r.eat('>');
  }
  const std::size_t from = r.i;
  while (std::isalpha(static_cast<unsigned char>(r.peek())) != 0) ++r.i;
  return r.i - from >= 3;
}

// [+-]h[h[h]][:mm[:ss]] in seconds; hours up to `max_hours`.
std::optional<std::int32_t> duration(Reader& r, int max_hours) {
  // The sign covers the whole value, not only the hours: "-3:30" gives -(3 * 3600 + 30 * 60) =
  // -12600.
  int sign = 1;
  if (r.eat('-')) sign = -1;
  else r.eat('+');
  const auto h = r.number(3);
  if (!h || *h > max_hours) return std::nullopt;
  int m = 0, sec = 0;
  if (r.eat(':')) {
    const auto mm = r.number(2);
    if (!mm || *mm > 59) return std::nullopt;
    m = *mm;
    if (r.eat(':')) {
      const auto ss = r.number(2);
      if (!ss || *ss > 59) return std::nullopt;
      sec = *ss;
    }
  }
  return sign * (*h * 3600 + m * 60 + sec);
}

std::optional<TzRuleDate> rule_date(Reader& r) {
  TzRuleDate d;
  if (r.eat('J')) {
    const auto n = r.number(3);
    if (!n || *n < 1 || *n > 365) return std::nullopt;
    d.kind = TzRuleDate::Kind::julian_no_leap;
    d.day = *n;
  } else if (r.eat('M')) {
    // The weekday ends up in `day`. Assigning the whole struct below also leaves `time` at its
    // default of 02:00.
    const auto m = r.number(2);
    if (!m || *m < 1 || *m > 12 || !r.eat('.')) return std::nullopt;
    const auto w = r.number(1);
    if (!w || *w < 1 || *w > 5 || !r.eat('.')) return std::nullopt;
    const auto wd = r.number(1);
    if (!wd || *wd > 6) return std::nullopt;
    d = {TzRuleDate::Kind::month_week_day, *wd, *m, *w};
  } else {
    const auto n = r.number(3);
    if (!n || *n > 365) return std::nullopt;
    d.kind = TzRuleDate::Kind::zero_based;
    d.day = *n;
  }
  if (r.eat('/')) {
    // A rule time is an offset from midnight, not a clock time: up to 167 hours either way, so the
    // change can fall on another day.
    const auto t = duration(r, 167);
    if (!t) return std::nullopt;
    d.time = *t;
  }
  return d;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year_month_day{year{y}, month{m}, day{d}}).time_since_epoch().count();
}

// Seconds since the epoch of the rule date's local wall time in year `y`, as if UTC.
std::int64_t local_instant(const TzRuleDate& d, int y) {
  std::int64_t day = 0;
  switch (d.kind) {
    case TzRuleDate::Kind::julian_no_leap:
      // Jn doesn't count 29 February, so J60 is 1 March in every year. In a leap year, days from
      // 60 on move by one: 1 January + 59 + 1.
      day = days_from_civil(y, 1, 1) + d.day - 1 + ((leap(y) && d.day >= 60) ? 1 : 0);
      break;
    case TzRuleDate::Kind::zero_based: day = days_from_civil(y, 1, 1) + d.day; break;
    case TzRuleDate::Kind::month_week_day: {
      using namespace std::chrono;
      const auto first = days_from_civil(y, static_cast<unsigned>(d.month), 1);
      const auto first_weekday = static_cast<int>(weekday(sys_days(days(first))).c_encoding());
      // The first such weekday of the month, then whole weeks on. M10.5.0 in 2024: 1 October is a
      // Tuesday (2), so 1 + 5 + 28 = 34, past the 31st, and the loop below steps back to Sunday
      // the 27th.
      auto mday = 1 + (d.day - first_weekday + 7) % 7 + (d.week - 1) * 7;
      const auto last = static_cast<int>(
          static_cast<unsigned>(year_month_day_last(year{y}, month_day_last(month{static_cast<unsigned>(d.month)})).day()));
      while (mday > last) mday -= 7;
      day = first + mday - 1;
      break;
    }
  }
  return day * 86400 + d.time;
}

}  // namespace

std::int32_t TzRule::offset_at(std::int64_t t) const {
  if (!dst_offset) return std_offset;
  using namespace std::chrono;
  // The year is that of the local standard date, so an instant near New Year is measured against
  // the right year's dates. floor, unlike a plain division, also rounds down before 1970.
  const auto local_days = static_cast<std::int64_t>(
      std::chrono::floor<days>(sys_seconds(seconds(t + std_offset))).time_since_epoch().count());
  const int y = static_cast<int>(year_month_day(sys_days(days(local_days))).year());
  // The start is given in standard time, the end in daylight-saving time.
  const std::int64_t from = local_instant(start, y) - std_offset;
  const std::int64_t to = local_instant(end, y) - *dst_offset;
  // The start belongs to daylight-saving time, the end no longer does. When the start falls later
  // in the year than the end, as in the southern hemisphere, daylight-saving time spans New Year
  // and only [to, from) is standard time.
  const bool dst = from < to ? (t >= from && t < to) : !(t >= to && t < from);
  return dst ? *dst_offset : std_offset;
}

std::optional<TzRule> parse_tz_rule(std::string_view text) {
  Reader r{text};
  TzRule rule;
  if (!name(r)) return std::nullopt;
  // POSIX offsets count hours west of Greenwich.
  const auto std_west = duration(r, 24);
  if (!std_west) return std::nullopt;
  // "CET-1" reads as -3600 west and is stored as 3600 east.
  rule.std_offset = -*std_west;
  if (r.done()) return rule;
  if (!name(r)) return std::nullopt;
  // Daylight-saving time is one hour ahead of standard time unless the text gives its own offset,
  // as in "<+0330>-3:30<+0430>-4:30".
  rule.dst_offset = rule.std_offset + 3600;
  if (!r.done() && r.peek() != ',') {
    const auto dst_west = duration(r, 24);
    if (!dst_west) return std::nullopt;
    rule.dst_offset = -*dst_west;
  }
  if (r.done()) {
    // No dates given: the rules of the United States since 2007.
    rule.start = {TzRuleDate::Kind::month_week_day, 0, 3, 2};
    // With the line above: second Sunday of March to first Sunday of November, both at the default
    // 02:00. "EST5EDT" ends up here.
    rule.end = {TzRuleDate::Kind::month_week_day, 0, 11, 1};
    return rule;
  }
  if (!r.eat(',')) return std::nullopt;
  const auto start = rule_date(r);
  if (!start || !r.eat(',')) return std::nullopt;
  const auto end = rule_date(r);
  // Text left over after the second date rejects the rule.
  if (!end || !r.done()) return std::nullopt;
  rule.start = *start;
  rule.end = *end;
  return rule;
}

}  // namespace tevra
