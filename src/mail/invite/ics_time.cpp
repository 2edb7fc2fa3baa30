/*
 * Converts an invitation's date text to an instant by reading compiled zone files itself.
 * to_instant does the work for both public functions: it parses the text into civil fields, turns
 * these into seconds as if they were UTC, picks a zone and has local_to_utc find the real instant.
 * The two callers differ in the zone folder and in how they find the computer's zone. That lookup
 * is passed as a callable, so it doesn't run when the text ends in Z or the TZID's zone could be
 * loaded.
 */
#include "mail/invite/ics_time.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "mail/invite/tz_rule.h"

namespace tevra {
namespace {

// The transitions of one compiled zone file (TZif): instants in seconds and
// the UTC offset in force from each one on; past the last one (or throughout,
// when there is none) the file's closing rule decides.
struct Zone {
  // at and offset_after run in parallel: offset_after[i] holds from at[i] until the next
  // transition. at must be ascending for the binary search in offset_at.
  std::vector<std::int64_t> at;
  std::vector<std::int32_t> offset_after;
  std::int32_t initial = 0;
  std::optional<TzRule> rule;

  [[nodiscard]] std::int32_t offset_at(std::int64_t t) const {
    if (rule && (at.empty() || t > at.back())) return rule->offset_at(t);
    // upper_bound finds the first transition later than t, so the one before it is in force, and
    // an instant equal to a transition already has the new offset.
    const auto it = std::upper_bound(at.begin(), at.end(), t);
    if (it == at.begin()) return initial;
    return offset_after[static_cast<std::size_t>(it - at.begin() - 1)];
  }
  // Every offset the zone can be at.
  [[nodiscard]] std::set<std::int32_t> offsets() const {
    std::set<std::int32_t> all(offset_after.begin(), offset_after.end());
    all.insert(initial);
    if (rule) {
      // The rule's offsets may not occur in the table, and local_to_utc tries only what this set
      // holds.
      all.insert(rule->std_offset);
      if (rule->dst_offset) all.insert(*rule->dst_offset);
    }
    return all;
  }
};

// Reads big-endian bytes; the caller must have checked the bounds. Four-byte values go through
// int32_t to keep their sign: FF FF F1 F0 is -3600.
std::int64_t be(const std::string& d, std::size_t pos, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(d[pos + static_cast<std::size_t>(i)]);
  if (bytes == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return static_cast<std::int64_t>(v);
}

std::optional<Zone> read_zone(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (d.size() > (1u << 20)) return std::nullopt;
  auto header = [&](std::size_t pos, std::int64_t counts[6]) {
    if (d.size() < pos + 44 || d.compare(pos, 4, "TZif") != 0) return false;
    for (int i = 0; i < 6; ++i) counts[i] = be(d, pos + 20 + static_cast<std::size_t>(i) * 4, 4);
    // Bounding the counts keeps the sums in block_size far from overflow and rejects negative ones
    // before they are used as sizes.
    return std::all_of(counts, counts + 6, [](std::int64_t c) { return c >= 0 && c < 100000; });
  };
  std::int64_t c[6];
  if (!header(0, c)) return std::nullopt;
  const char version = d[4];
  std::size_t pos = 44;
  int tsize = 4;
  // Captures c by reference, so it describes whichever header was read last. With 2 transitions, 3
  // types, 8 name characters and the rest zero it gives 8 + 2 + 18 + 8 = 36 bytes for 4-byte times
  // and 44 for 8-byte times.
  auto block_size = [&](int ts) {
    // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
    return static_cast<std::size_t>(c[3] * ts + c[3] + c[4] * 6 + c[5] + c[2] * (ts + 4) + c[1] + c[0]);
  };
  // From version 2 on, the file repeats its data with 64-bit times. The first block must be
  // skipped by its own counts before the second header replaces them.
  if (version >= '2') {
    pos += block_size(4);
    if (!header(pos, c)) return std::nullopt;
    pos += 44;
    tsize = 8;
  }
  // This check covers the table reads below; the type index taken from the data still needs its
  // own.
  if (d.size() < pos + block_size(tsize)) return std::nullopt;
  const auto timecnt = static_cast<std::size_t>(c[3]), typecnt = static_cast<std::size_t>(c[4]);
  if (typecnt == 0) return std::nullopt;
  const std::size_t idx_pos = pos + timecnt * static_cast<std::size_t>(tsize);
  const std::size_t type_pos = idx_pos + timecnt;
  std::vector<std::int32_t> offsets(typecnt);
  for (std::size_t i = 0; i < typecnt; ++i) offsets[i] = static_cast<std::int32_t>(be(d, type_pos + i * 6, 4));
  Zone z;
  z.initial = offsets[0];
  for (std::size_t i = 0; i < timecnt; ++i) {
    const auto idx = static_cast<unsigned char>(d[idx_pos + i]);
    if (idx >= typecnt) return std::nullopt;
    z.at.push_back(be(d, pos + i * static_cast<std::size_t>(tsize), tsize));
    z.offset_after.push_back(offsets[idx]);
  }
  // Version 2 and later end with the rule between two newlines.
  if (version >= '2') {
    const std::size_t footer = pos + block_size(tsize);
    const std::size_t close = d.find('\n', footer + 1);
    if (footer < d.size() && d[footer] == '\n' && close != std::string::npos)
      z.rule = parse_tz_rule(std::string_view(d).substr(footer + 1, close - footer - 1));
  }
  return z;
}

// A zone name must stay inside the zone folder.
bool is_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 100 || name.front() == '/' || name.find("..") != std::string_view::npos)
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '_' || c == '-' || c == '+';
  });
}

struct Civil {
  int y, mo, d, h, mi, s;
};

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Accepts exactly YYYYMMDDTHHMMSS or, if allowed, YYYYMMDD, which becomes midnight. Only the
// layout is checked here; a month 13 is caught in civil_seconds.
std::optional<Civil> parse_civil(std::string_view t, bool allow_date) {
  if (t.size() == 15 && t[8] == 'T' && digits(t.substr(0, 8)) && digits(t.substr(9))) {
    return Civil{num(t.substr(0, 4)), num(t.substr(4, 2)), num(t.substr(6, 2)),
                 num(t.substr(9, 2)), num(t.substr(11, 2)), num(t.substr(13, 2))};
  }
  if (allow_date && t.size() == 8 && digits(t)) {
    return Civil{num(t.substr(0, 4)), num(t.substr(4, 2)), num(t.substr(6, 2)), 0, 0, 0};
  }
  return std::nullopt;
}

// Seconds of the civil time read as UTC; none for an impossible date or time.
std::optional<std::int64_t> civil_seconds(const Civil& c) {
  using namespace std::chrono;
  const year_month_day ymd{year{c.y}, month{static_cast<unsigned>(c.mo)}, day{static_cast<unsigned>(c.d)}};
  // Second 60 is let in as a leap second and counted as 59 below, so 23:59:60 doesn't spill into
  // the next day.
  if (!ymd.ok() || c.h > 23 || c.mi > 59 || c.s > 60) return std::nullopt;
  const auto days = sys_days(ymd).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + c.h * 3600 + c.mi * 60 + std::min(c.s, 59);
}

// The instants whose local time is `local` are those `local - off` at which
// the zone is at offset `off`; the earliest of them, none in a gap.
std::optional<std::int64_t> local_to_utc(const Zone& z, std::int64_t local) {
  // In Berlin, 02:30 on the night the clocks go back fits both 7200 and 3600, and 7200 gives the
  // earlier instant, 00:30 UTC. On the night they go forward, neither offset is in force at the
  // instant it yields, so best stays empty.
  std::optional<std::int64_t> best;
  for (const auto off : z.offsets()) {
    const auto t = local - off;
    if (z.offset_at(t) == off && (!best || t < *best)) best = t;
  }
  return best;
}

// `local_zone` gives the computer's zone, asked for only when needed.
template <typename LocalZone>
std::optional<std::int64_t> to_instant(std::string_view text, std::optional<std::string_view> tzid,
                                       const std::filesystem::path& zoneinfo_dir, LocalZone local_zone) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // A trailing Z makes any TZID irrelevant and demands a time of day: a bare date with Z gives
  // none.
  if (text.ends_with('Z')) {
    const auto c = parse_civil(text.substr(0, text.size() - 1), false);
    if (!c) return std::nullopt;
    const auto s = civil_seconds(*c);
    if (!s) return std::nullopt;
    return *s * 1000;
  }
  const auto c = parse_civil(text, true);
  if (!c) return std::nullopt;
  const auto local = civil_seconds(*c);
  if (!local) return std::nullopt;
  std::optional<Zone> zone;
  if (tzid && is_zone_name(*tzid)) zone = read_zone(zoneinfo_dir / std::string(*tzid));
  if (!zone) zone = local_zone();
  if (!zone) zone = Zone{};  // no readable local zone: UTC
  const auto t = local_to_utc(*zone, *local);
  if (!t) return std::nullopt;
  return *t * 1000;
}

}  // namespace

std::optional<std::int64_t> parse_ics_time_in(std::string_view text, std::optional<std::string_view> tzid,
                                              const std::filesystem::path& zoneinfo_dir,
                                              const std::filesystem::path& local_zone_file) {
  return to_instant(text, tzid, zoneinfo_dir, [&] { return read_zone(local_zone_file); });
}

std::optional<std::int64_t> parse_ics_time(std::string_view text, std::optional<std::string_view> tzid) {
  const std::filesystem::path zoneinfo = "/usr/share/zoneinfo";
  const char* tz = std::getenv("TZ");
  const std::string tz_text = tz != nullptr ? tz : "";
  auto local_zone = [&]() -> std::optional<Zone> {
    if (tz_text.empty()) return read_zone("/etc/localtime");
    // TZ names a zone (":Europe/Berlin", "Europe/Berlin") or, failing that,
    // gives the rule itself ("CET-1CEST,M3.5.0,M10.5.0/3"); an unknown zone
    // name is UTC.
    std::string_view name = tz_text;
    const bool file_only = name.starts_with(':');
    if (file_only) name.remove_prefix(1);
    if (is_zone_name(name)) {
      if (auto zone = read_zone(zoneinfo / std::string(name))) return zone;
    }
    if (!file_only) {
      if (auto rule = parse_tz_rule(name)) return Zone{.at = {}, .offset_after = {}, .initial = rule->std_offset, .rule = rule};
    }
    // A text shaped like a zone name that gave neither a file nor a rule leaves the zone empty,
    // which to_instant turns into UTC. One that can't be a name, such as ":/etc/localtime", falls
    // back to the system file.
    if (is_zone_name(name)) return std::nullopt;
    return read_zone("/etc/localtime");
  };
  return to_instant(text, tzid, zoneinfo, local_zone);
}

}  // namespace tevra
