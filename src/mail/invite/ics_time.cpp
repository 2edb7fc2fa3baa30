#include "mail/invite/ics_time.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace tevra {
namespace {

// The transitions of one compiled zone file (TZif): instants in seconds and
// the UTC offset in force from each one on.
struct Zone {
  std::vector<std::int64_t> at;
  std::vector<std::int32_t> offset_after;
  std::int32_t initial = 0;

  [[nodiscard]] std::int32_t offset_at(std::int64_t t) const {
    const auto it = std::upper_bound(at.begin(), at.end(), t);
    if (it == at.begin()) return initial;
    return offset_after[static_cast<std::size_t>(it - at.begin() - 1)];
  }
};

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
    return std::all_of(counts, counts + 6, [](std::int64_t c) { return c >= 0 && c < 100000; });
  };
  std::int64_t c[6];
  if (!header(0, c)) return std::nullopt;
  const char version = d[4];
  std::size_t pos = 44;
  int tsize = 4;
  auto block_size = [&](int ts) {
    // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
    return static_cast<std::size_t>(c[3] * ts + c[3] + c[4] * 6 + c[5] + c[2] * (ts + 4) + c[1] + c[0]);
  };
  if (version >= '2') {
    pos += block_size(4);
    if (!header(pos, c)) return std::nullopt;
    pos += 44;
    tsize = 8;
  }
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
  if (!ymd.ok() || c.h > 23 || c.mi > 59 || c.s > 60) return std::nullopt;
  const auto days = sys_days(ymd).time_since_epoch().count();
  return static_cast<std::int64_t>(days) * 86400 + c.h * 3600 + c.mi * 60 + std::min(c.s, 59);
}

std::optional<std::int64_t> local_to_utc(const Zone& z, std::int64_t local) {
  std::set<std::int32_t> candidates{z.offset_at(local - 2 * 86400), z.offset_at(local), z.offset_at(local + 2 * 86400)};
  const auto lo = std::lower_bound(z.at.begin(), z.at.end(), local - 2 * 86400);
  const auto hi = std::upper_bound(z.at.begin(), z.at.end(), local + 2 * 86400);
  for (auto it = lo; it != hi; ++it) candidates.insert(z.offset_after[static_cast<std::size_t>(it - z.at.begin())]);
  std::optional<std::int64_t> best;
  for (const auto off : candidates) {
    const auto t = local - off;
    if (z.offset_at(t) == off && (!best || t < *best)) best = t;
  }
  return best;
}

}  // namespace

std::optional<std::int64_t> parse_ics_time_in(std::string_view text, std::optional<std::string_view> tzid,
                                              const std::filesystem::path& zoneinfo_dir,
                                              const std::filesystem::path& local_zone_file) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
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
  if (!zone) zone = read_zone(local_zone_file);
  if (!zone) zone = Zone{};  // no readable local zone: UTC
  const auto t = local_to_utc(*zone, *local);
  if (!t) return std::nullopt;
  return *t * 1000;
}

std::optional<std::int64_t> parse_ics_time(std::string_view text, std::optional<std::string_view> tzid) {
  const std::filesystem::path zoneinfo = "/usr/share/zoneinfo";
  std::filesystem::path local = "/etc/localtime";
  // TZ naming a zone (":Europe/Berlin" or "Europe/Berlin") wins over /etc/localtime.
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name = tz;
    if (name.starts_with(':')) name.remove_prefix(1);
    if (is_zone_name(name)) local = zoneinfo / std::string(name);
  }
  return parse_ics_time_in(text, tzid, zoneinfo, local);
}

}  // namespace tevra
