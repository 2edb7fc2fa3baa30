// The UIDs a server kept back, per mailbox, as runs: what joins them and what leaves them (runs
// merged, split and kept apart by their mark), walking them a bounded piece at a time, no bound on
// how many are kept, and that a reset, a folder gone or an account removed takes them along.
#include <gtest/gtest.h>

#include <limits>

#include "mail/sync/cursor_store.h"
#include "mail/sync/withheld_store.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

constexpr std::uint32_t kNothingNew = 4294967295u;

struct Store {
  test::MailFixture fx;
  Store() {
    for (const char* account : {"a", "b"}) {
      fx.account(account);
      fx.mailbox(account, "INBOX", "inbox");
    }
    fx.mailbox("a", "Archive", "archive");
  }
  void hold(const std::string& mailbox, std::uint32_t uid) {
    const std::int64_t id = fx.message({.account = mailbox.substr(0, 1), .thread = "t" + std::to_string(uid)});
    fx.exec("INSERT INTO message_mailboxes (mailbox_id, uid, message_id) VALUES ('" + mailbox + "', " +
            std::to_string(uid) + ", " + std::to_string(id) + ")");
  }
  // The stored rows, "first:last" with "*" for new mail.
  std::string rows(const std::string& mailbox = "a|INBOX") {
    return fx.scalar_text(
        "SELECT COALESCE(group_concat(r, ','), '') FROM (SELECT first_uid || ':' || last_uid ||\n"
        "(CASE new_mail WHEN 1 THEN '*' ELSE '' END) AS r FROM withheld_ranges WHERE mailbox_id = '" +
        mailbox + "' ORDER BY first_uid)");
  }
  void put(std::uint32_t first, std::uint32_t last, bool new_mail = false) {
    fx.exec("INSERT INTO withheld_ranges (mailbox_id, first_uid, last_uid, new_mail) VALUES ('a|INBOX', " +
            std::to_string(first) + ", " + std::to_string(last) + ", " + (new_mail ? "1" : "0") + ")");
  }
};

std::string text(const std::vector<WithheldRange>& rows) {
  std::string out;
  for (const auto& r : rows)
    out += (out.empty() ? "" : ",") + std::to_string(r.first) + ":" + std::to_string(r.last) + (r.new_mail ? "*" : "");
  return out;
}

std::vector<std::uint32_t> span(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t u = first; u <= last; ++u) out.push_back(u);
  return out;
}

// Notes over runs already kept: new UIDs join as runs (merged with a touching run of their mark,
// apart from one of the other), a UID already kept keeps its mark, a stored one is never kept back.
TEST(WithheldStore, a_note_joins_runs_of_one_mark_and_keeps_marks_apart) {
  struct Row {
    std::string what;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> old_runs;  // old mail
    std::vector<std::uint32_t> stored;                             // UIDs the mailbox holds
    std::vector<std::uint32_t> withheld;
    std::uint32_t new_from;
    std::string added, rows;
    std::uint64_t held;
  };
  const std::vector<Row> rows = {
      {"a first run", {}, {}, {5, 3, 4, 9}, kNothingNew, "3:5,9", "3:5,9:9", 4},
      {"touching on both sides merges into one", {{1, 4}, {8, 9}}, {}, {5, 6, 7}, kNothingNew, "5:7", "1:9", 9},
      {"overlapping adds only what is new", {{1, 4}}, {}, {3, 4, 5}, kNothingNew, "5", "1:5", 5},
      {"all kept already adds nothing", {{1, 4}}, {}, {2, 3}, kNothingNew, "", "1:4", 4},
      {"new mail beside old stays its own run", {{1, 4}}, {}, {5, 6}, 5, "5:6", "1:4,5:6*", 6},
      {"a run crossing new_from is split at it", {}, {}, {7, 8, 9, 10}, 9, "7:10", "7:8,9:10*", 4},
      {"one kept keeps its old mark", {{1, 4}}, {}, {4, 5}, 1, "5", "1:4,5:5*", 5},
      {"a stored UID is not kept back", {}, {4}, {3, 4, 5}, kNothingNew, "3,5", "3:3,5:5", 2},
      {"UIDs at the top of the range", {}, {}, {4294967294u, 4294967295u}, kNothingNew, "4294967294:4294967295",
       "4294967294:4294967295", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Store s;
    for (auto [first, last] : row.old_runs) s.put(first, last);
    for (auto uid : row.stored) s.hold("a|INBOX", uid);
    auto note = note_withheld(s.fx.store(), "a|INBOX", row.withheld, row.new_from);
    ASSERT_TRUE(note) << note.error().text();
    EXPECT_EQ(uid_ranges_text(note->added), row.added);
    EXPECT_EQ(note->answered, 0u);
    EXPECT_EQ(note->held, row.held);
    EXPECT_EQ(s.rows(), row.rows);
    EXPECT_EQ(s.rows("a|Archive"), "");
  }
}

// What came and what the server no longer lists leave the runs, splitting them; marks stay.
TEST(WithheldStore, what_came_or_is_forgotten_splits_the_runs) {
  Store s;
  s.put(1, 10);
  s.put(11, 20, true);
  s.put(30, 30);
  // 5 and 15 came, and 12:13 too: the note that follows finds them in the mailbox.
  for (const std::uint32_t uid : {5u, 12u, 13u, 15u}) s.hold("a|INBOX", uid);
  auto note = note_withheld(s.fx.store(), "a|INBOX", {}, kNothingNew);
  ASSERT_TRUE(note) << note.error().text();
  EXPECT_EQ(note->answered, 4u);
  EXPECT_EQ(note->held, 17u);
  EXPECT_EQ(s.rows(), "1:4,6:10,11:11*,14:14*,16:20*,30:30");

  struct Row {
    std::string what;
    UidRanges forget;
    std::uint64_t forgotten;
    std::string rows;
  };
  const std::vector<Row> rows = {
      {"nothing kept", {{21, 29}, {31, 40}}, 0, "1:4,6:10,11:11*,14:14*,16:20*,30:30"},
      {"the inside of a run", {{17, 18}}, 2, "1:4,6:10,11:11*,14:14*,16:16*,19:20*,30:30"},
      {"across runs and their gaps", {{3, 11}}, 8, "1:2,14:14*,16:16*,19:20*,30:30"},
      {"the ends of runs", {{1, 1}, {20, 20}}, 2, "2:2,14:14*,16:16*,19:19*,30:30"},
      {"everything", {{1, 4294967295u}}, 5, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto forgotten = forget_withheld(s.fx.store(), "a|INBOX", row.forget);
    ASSERT_TRUE(forgotten) << forgotten.error().text();
    EXPECT_EQ(*forgotten, row.forgotten);
    EXPECT_EQ(s.rows(), row.rows);
  }
}

// A million UIDs kept back cost a row, and no bound drops any of them.
TEST(WithheldStore, a_million_withheld_cost_a_row_and_none_is_let_go) {
  Store s;
  auto note = note_withheld(s.fx.store(), "a|INBOX", span(1, 1'000'000), kNothingNew);
  ASSERT_TRUE(note) << note.error().text();
  EXPECT_EQ(note->held, 1'000'000u);
  EXPECT_EQ(s.rows(), "1:1000000");
  // One more run beside them, and one that came from their middle.
  s.hold("a|INBOX", 500'000);
  note = note_withheld(s.fx.store(), "a|INBOX", span(1'000'001, 1'000'005), 1'000'001);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->answered, 1u);
  EXPECT_EQ(note->held, 1'000'004u);
  EXPECT_EQ(s.rows(), "1:499999,500001:1000000,1000001:1000005*");
}

// Walking the runs a piece at a time: from a UID on, cut at a number of UIDs.
TEST(WithheldStore, the_runs_are_read_a_bounded_piece_at_a_time) {
  Store s;
  s.put(3, 5);
  s.put(6, 9, true);
  s.put(20, 2000);
  struct Row {
    std::uint32_t from;
    std::uint64_t max;
    std::string got;
  };
  const std::vector<Row> rows = {
      {1, std::numeric_limits<std::uint64_t>::max(), "3:5,6:9*,20:2000"},
      {1, 3, "3:5"},
      {1, 5, "3:5,6:7*"},
      {4, 2, "4:5"},
      {7, 1000, "7:9*,20:1016"},
      {997, 1000, "997:1996"},
      {1997, 1000, "1997:2000"},
      {2001, 1000, ""},
      {1, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.from) + " " + std::to_string(row.max));
    auto got = load_withheld(s.fx.store(), "a|INBOX", row.from, row.max);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(text(*got), row.got);
  }
}

TEST(WithheldStore, a_reset_a_folder_gone_or_an_account_removed_takes_them_along) {
  Store s;
  for (const char* mailbox : {"a|INBOX", "a|Archive", "b|INBOX"})
    ASSERT_TRUE(note_withheld(s.fx.store(), mailbox, {7, 8}, kNothingNew));
  auto holding = mailboxes_with_withheld(s.fx.store(), "a");
  ASSERT_TRUE(holding);
  EXPECT_EQ(*holding, (std::vector<std::string>{"a|Archive", "a|INBOX"}));

  ASSERT_TRUE(reset_mailbox(s.fx.store(), "a|INBOX", 99));
  EXPECT_EQ(s.rows("a|INBOX"), "");
  ASSERT_TRUE(drop_mailbox(s.fx.store(), "a|Archive"));
  EXPECT_EQ(s.fx.scalar("SELECT COUNT(*) FROM withheld_ranges WHERE mailbox_id LIKE 'a|%'"), 0);
  EXPECT_EQ(s.rows("b|INBOX"), "7:8");
  s.fx.exec("DELETE FROM accounts WHERE id = 'b'");
  EXPECT_EQ(s.fx.scalar("SELECT COUNT(*) FROM withheld_ranges"), 0);
}

}  // namespace
}  // namespace tevra
