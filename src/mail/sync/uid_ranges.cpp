#include "mail/sync/uid_ranges.h"

#include <algorithm>
#include <charconv>

namespace tevra {

UidRanges uid_ranges_of(std::vector<std::uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  UidRanges out;
  for (const std::uint32_t uid : uids) {
    if (!out.empty() && uid <= out.back().last) continue;
    if (!out.empty() && uid == out.back().last + 1) out.back().last = uid;
    else out.push_back({uid, uid});
  }
  return out;
}

std::uint64_t uid_count(const UidRanges& ranges) {
  std::uint64_t n = 0;
  for (const UidRange& r : ranges) n += std::uint64_t{r.last} - r.first + 1;
  return n;
}

bool ranges_contain(const UidRanges& ranges, std::uint32_t uid) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), uid,
                             [](std::uint32_t u, const UidRange& r) { return u < r.first; });
  return it != ranges.begin() && std::prev(it)->last >= uid;
}

UidRanges ranges_minus(const UidRanges& from, const UidRanges& cut) {
  UidRanges out;
  auto c = cut.begin();
  for (UidRange r : from) {
    while (c != cut.end() && c->last < r.first) ++c;
    bool left = true;
    for (auto k = c; k != cut.end() && k->first <= r.last; ++k) {
      if (k->first > r.first) out.push_back({r.first, k->first - 1});
      if (k->last >= r.last) {
        left = false;
        break;
      }
      r.first = k->last + 1;
    }
    if (left) out.push_back(r);
  }
  return out;
}

std::vector<std::uint32_t> uids_of(const UidRanges& ranges) {
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(uid_count(ranges)));
  for (const UidRange& r : ranges)
    for (std::uint64_t u = r.first; u <= r.last; ++u) out.push_back(static_cast<std::uint32_t>(u));
  return out;
}

std::string uid_ranges_text(const UidRanges& ranges) {
  std::string out;
  for (const UidRange& r : ranges) {
    if (!out.empty()) out.push_back(',');
    out += std::to_string(r.first);
    if (r.last > r.first) out += ":" + std::to_string(r.last);
  }
  return out;
}

namespace {

std::optional<std::uint32_t> parse_uid(std::string_view text) {
  std::uint32_t uid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || uid == 0) return std::nullopt;
  return uid;
}

}  // namespace

std::optional<UidRanges> parse_uid_ranges(std::string_view text) {
  UidRanges runs;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) return std::nullopt;  // a trailing comma
    const std::size_t colon = item.find(':');
    const auto first = parse_uid(item.substr(0, colon));
    const auto last = colon == std::string_view::npos ? first : parse_uid(item.substr(colon + 1));
    if (!first || !last) return std::nullopt;
    runs.push_back({std::min(*first, *last), std::max(*first, *last)});
  }
  // Sorted, then overlapping and touching runs joined.
  std::sort(runs.begin(), runs.end(), [](const UidRange& a, const UidRange& b) { return a.first < b.first; });
  UidRanges out;
  for (const UidRange& r : runs) {
    if (!out.empty() && std::uint64_t{r.first} <= std::uint64_t{out.back().last} + 1)
      out.back().last = std::max(out.back().last, r.last);
    else
      out.push_back(r);
  }
  return out;
}

}  // namespace tevra
