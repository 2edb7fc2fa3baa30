// UID sets as runs: built from loose UIDs, one taken from another, asked whether they hold a UID.
#include <gtest/gtest.h>

#include "mail/sync/uid_ranges.h"

namespace tevra {
namespace {

// The largest 32-bit value: adding one wraps to 0, so run ends here catch arithmetic that steps
// past the last UID.
constexpr std::uint32_t kTop = 4294967295u;

TEST(UidRanges, loose_uids_become_runs) {
  // Sorted, the input is 1, 3, 4, 4, 5, 9, 11, 12: the repeated 4 collapses, neighbours join, and
  // 9 stays alone because 10 is absent.
  EXPECT_EQ(uid_ranges_text(uid_ranges_of({9, 3, 5, 4, 4, 12, 11, 1})), "1,3:5,9,11:12");
  EXPECT_EQ(uid_ranges_text(uid_ranges_of({kTop, kTop - 1})), "4294967294:4294967295");
  EXPECT_TRUE(uid_ranges_of({}).empty());
  EXPECT_EQ(uid_count(uid_ranges_of({1, 2, 3, 7})), 4u);
  // Both ends count, so this is last - first + 1, which still fits 32 bits because the run starts
  // at 1.
  EXPECT_EQ(uid_count({{1, kTop}}), 4294967295u);
  EXPECT_EQ(uids_of({{3, 5}, {9, 9}}), (std::vector<std::uint32_t>{3, 4, 5, 9}));
}

TEST(UidRanges, one_set_taken_from_another) {
  struct Row {
    std::string what;
    UidRanges from, cut;
    std::string left;
  };
  // In the row over several runs, 2:6 trims 1:3 to 1 and 5:8 to 7:8, then 8:11 takes the 8 and
  // cuts 10:12 to 12.
  const std::vector<Row> rows = {
      {"nothing to cut", {{1, 10}}, {}, "1:10"},
      {"a hole in the middle", {{1, 10}}, {{4, 6}}, "1:3,7:10"},
      {"both ends", {{1, 10}}, {{1, 2}, {9, 10}}, "3:8"},
      {"cuts reaching over several runs", {{1, 3}, {5, 8}, {10, 12}}, {{2, 6}, {8, 11}}, "1,7,12"},
      {"touching cuts", {{1, 10}}, {{2, 4}, {5, 7}}, "1,8:10"},
      {"cuts outside", {{5, 6}}, {{1, 4}, {7, 9}}, "5:6"},
      {"everything", {{1, 3}, {kTop, kTop}}, {{1, kTop}}, ""},
      {"the top UID left", {{kTop - 2, kTop}}, {{kTop - 2, kTop - 1}}, "4294967295"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(uid_ranges_text(ranges_minus(row.from, row.cut)), row.left);
  }
}

// The text of a set read back, as IMAP writes one: runs either way round, in any order, overlapping.
TEST(UidRanges, read_from_their_text) {
  // Reading also normalises: in "9,1:2,3" the run 1:2 touches 3, so they merge and sort ahead of
  // 9.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"", ""},           {"7", "7"},         {"3:5,7,9", "3:5,7,9"},          {"5:3", "3:5"},
      {"9,1:2,3", "1:3,9"}, {"1:5,3:8", "1:8"}, {"4294967295", "4294967295"}, {"1:4294967295", "1:4294967295"},
  };
  for (const auto& [text, runs] : good) {
    auto read = parse_uid_ranges(text);
    ASSERT_TRUE(read) << '"' << text << '"';
    EXPECT_EQ(uid_ranges_text(*read), runs) << '"' << text << '"';
  }
  // IMAP's "*" is refused here, as is 0, which is no valid UID; 4294967296 must fail rather than
  // wrap to 0.
  for (const char* bad :
       {",", "1,", ",1", "1,,2", "0", "0:3", "1:*", "*", "4294967296", "-1", "1:", ":1", " 1", "1 ", "a"})
    EXPECT_FALSE(parse_uid_ranges(bad)) << '"' << bad << '"';
}

TEST(UidRanges, membership) {
  const UidRanges set{{3, 5}, {9, 9}, {kTop, kTop}};
  for (std::uint32_t uid : {3u, 4u, 5u, 9u, kTop}) EXPECT_TRUE(ranges_contain(set, uid)) << uid;
  // Probes sit right beside the runs, where an off-by-one in the inclusive bounds would show.
  for (std::uint32_t uid : {0u, 1u, 2u, 6u, 8u, 10u, kTop - 1}) EXPECT_FALSE(ranges_contain(set, uid)) << uid;
  EXPECT_FALSE(ranges_contain({}, 1));
}

}  // namespace
}  // namespace tevra
