#pragma once
// Sets of UIDs as runs: what a server keeps back can be a million messages in a handful of runs,
// so it is stored, compared and asked for as ranges, never one UID at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra {

struct UidRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;  // inclusive, never below first
  bool operator==(const UidRange&) const = default;
};

// Ascending, disjoint and never touching: one range per run.
using UidRanges = std::vector<UidRange>;

// The runs of `uids` (any order, repeats ignored).
[[nodiscard]] UidRanges uid_ranges_of(std::vector<std::uint32_t> uids);
[[nodiscard]] std::uint64_t uid_count(const UidRanges& ranges);
[[nodiscard]] bool ranges_contain(const UidRanges& ranges, std::uint32_t uid);
// `from` without the UIDs of `cut`.
[[nodiscard]] UidRanges ranges_minus(const UidRanges& from, const UidRanges& cut);
// Every UID of the ranges, ascending: only for ranges known to be small.
[[nodiscard]] std::vector<std::uint32_t> uids_of(const UidRanges& ranges);
// "3:5,7,9", the IMAP sequence-set syntax.
[[nodiscard]] std::string uid_ranges_text(const UidRanges& ranges);
// The runs of such a text ("" is none; a run may name its ends either way round, as in IMAP);
// none when it is not one (no "*", no 0, nothing past 4294967295).
[[nodiscard]] std::optional<UidRanges> parse_uid_ranges(std::string_view text);

}  // namespace tevra
