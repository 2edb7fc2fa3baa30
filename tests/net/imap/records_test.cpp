// Which message a FETCH answer belongs to: the UID it names, and none when it names two different
// ones (a reader that took either would give one message the other's items).
#include <gtest/gtest.h>

#include "net/imap/parser.h"
#include "net/imap/records.h"

namespace tevra::imap {
namespace {

TEST(ImapRecords, a_fetch_answer_belongs_to_the_one_uid_it_names) {
  struct Row {
    std::string items;                  // inside "* 5 FETCH (...)"
    std::optional<std::uint32_t> uid;   // read strictly (none: the answer fails) and salvaged
    bool skipped;                       // salvaged with an item passed over
  };
  const std::vector<Row> rows = {
      {"UID 12 FLAGS (\\Seen)", 12, false},
      {"FLAGS (\\Seen) UID 12", 12, false},
      {"UID 12 FLAGS (\\Seen) UID 12", 12, false},
      {"FLAGS (\\Flagged \\Deleted)", std::nullopt, false},
      {"UID 12 FLAGS (\\Seen) UID 13", std::nullopt, true},
      {"UID 13 UID 12 FLAGS (\\Seen)", std::nullopt, true},
      {"UID 12 UID 13 UID 12 FLAGS (\\Seen)", std::nullopt, true},
      {"UID 12 BODY[] {3}\r\nabc UID 7", std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.items);
    auto r = parse_response("* 5 FETCH (" + row.items + ")");
    ASSERT_TRUE(r) << r.error();
    auto strict = read_fetch(*r);
    auto salvaged = read_fetch(*r, FetchReading::salvage);
    auto moved = read_fetch(Response(*r), FetchReading::salvage);
    ASSERT_TRUE(salvaged) << salvaged.error();
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(salvaged->uid, row.uid);
    EXPECT_EQ(moved->uid, row.uid);
    EXPECT_EQ(salvaged->skipped_item.has_value(), row.skipped);
    if (row.skipped) {
      EXPECT_FALSE(strict);
      EXPECT_NE(salvaged->skipped_item->find("two UIDs"), std::string::npos) << *salvaged->skipped_item;
    } else {
      ASSERT_TRUE(strict) << strict.error();
      EXPECT_EQ(strict->uid, row.uid);
    }
    // The other items still read: only which message it is stays unknown.
    if (row.items.find("FLAGS") != std::string::npos) EXPECT_EQ(salvaged->flags.size(), 1u);
  }
}

}  // namespace
}  // namespace tevra::imap
