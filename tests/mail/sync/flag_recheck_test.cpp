// The held messages whose flag answer could not be read, kept per folder to be asked again: their
// stored form (a value that can't be read costs nothing: every held message is asked once more),
// the pieces a walk over them asks for, and that a reset or a removed account takes them along.
#include <gtest/gtest.h>

#include "mail/store/kv.h"
#include "mail/sync/cursor_store.h"
#include "mail/sync/flag_recheck.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

constexpr std::uint32_t kTop = 4294967295u;

TEST(FlagRecheck, stored_form) {
  const FlagRecheck record{{{2, 2}, {5, 7}}, 5, 1718000000000};
  EXPECT_EQ(flag_recheck_text(record), "2,5:7 5 1718000000000");
  EXPECT_EQ(parse_flag_recheck(flag_recheck_text(record)), record);
  EXPECT_EQ(parse_flag_recheck("4294967295 1 0"), (FlagRecheck{{{kTop, kTop}}, 1, 0}));
  // Runs as IMAP writes them, in any order, are read as runs; a next of 0 reads as the start.
  EXPECT_EQ(parse_flag_recheck("9,7:3,4 0 12"), (FlagRecheck{{{3, 7}, {9, 9}}, 1, 12}));
  for (const char* bad : {"", "2,5:7", "2,5:7 5", "2,5:7 x 1", "2,5:7 5 1x", " 5 1", "0 1 1", "2,5:* 1 1", "2,,3 1 1",
                          "2, 1 1", "4294967296 1 1", "2 4294967296 1", "2 1 1 extra"}) {
    EXPECT_EQ(parse_flag_recheck(bad), std::nullopt) << '"' << bad << '"';
  }
}

// A walk over the remembered UIDs: bounded pieces, each going on past the last, starting over
// past the end, never expanding more than a piece of a huge run.
TEST(FlagRecheck, pieces_walk_over_the_remembered_uids) {
  struct Row {
    std::string what;
    UidRanges from;
    std::uint32_t next;
    std::size_t max;
    std::vector<std::uint32_t> uids;
    std::uint32_t then;
  };
  const std::vector<Row> rows = {
      {"all of a small set", {{2, 2}, {5, 7}}, 1, 500, {2, 5, 6, 7}, 1},
      {"a piece of a larger set", {{2, 2}, {5, 7}}, 1, 2, {2, 5}, 6},
      {"on from the middle of a run", {{2, 2}, {5, 7}}, 6, 2, {6, 7}, 1},
      {"on from between runs", {{2, 2}, {5, 7}}, 3, 500, {5, 6, 7}, 1},
      {"past the end: from the start", {{2, 2}, {5, 7}}, 8, 2, {2, 5}, 6},
      {"a piece ending at the last UID starts over", {{2, 2}, {5, 7}}, 5, 3, {5, 6, 7}, 1},
      {"every UID, a piece at a time", {{1, kTop}}, 1, 3, {1, 2, 3}, 4},
      {"the top UID", {{kTop - 1, kTop}}, kTop, 5, {kTop}, 1},
      {"nothing remembered", {}, 7, 500, {}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const RecheckPiece piece = recheck_piece(row.from, row.next, row.max);
    EXPECT_EQ(piece.uids, row.uids);
    EXPECT_EQ(piece.next, row.then);
  }
}

struct Store {
  test::MailFixture fx;
  Store() {
    fx.account("acc");
    fx.mailbox("acc", "INBOX", "inbox");
    fx.mailbox("acc", "Work", "");
  }
};

TEST(FlagRecheck, kept_per_folder_and_due_a_while_after_the_last_ask) {
  Store s;
  MailStore& store = s.fx.store();
  auto none = load_flag_recheck(store, "acc|INBOX");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  const FlagRecheck inbox{{{2, 2}}, 1, 1'000'000};
  ASSERT_TRUE(save_flag_recheck(store, "acc|INBOX", inbox));
  ASSERT_TRUE(save_flag_recheck(store, "acc|Work", {{{4, 9}}, 6, 2'000'000}));
  auto all = flag_rechecks_of(store, "acc");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("acc|INBOX"), inbox);
  EXPECT_FALSE(flag_recheck_due(inbox, 1'000'000 + kFlagRecheckMs - 1));
  EXPECT_TRUE(flag_recheck_due(inbox, 1'000'000 + kFlagRecheckMs));
  EXPECT_FALSE(flag_recheck_due(FlagRecheck{}, 1'000'000 + kFlagRecheckMs)) << "nothing to ask";
  // Nothing left to ask: the folder's record goes.
  ASSERT_TRUE(save_flag_recheck(store, "acc|Work", FlagRecheck{}));
  EXPECT_EQ(s.fx.scalar("SELECT COUNT(*) FROM kv WHERE key LIKE 'flagcheck:%'"), 1);
}

TEST(FlagRecheck, a_value_that_cannot_be_read_asks_every_held_message_at_once) {
  Store s;
  s.fx.kv("flagcheck:acc|INBOX", "2,5:7 one 0");
  ::testing::internal::CaptureStderr();
  auto loaded = load_flag_recheck(s.fx.store(), "acc|INBOX");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->uids, (UidRanges{{1, kTop}}));
  EXPECT_TRUE(flag_recheck_due(**loaded, 1718000000000));
  EXPECT_NE(logged.find("[mail] acc|INBOX: "), std::string::npos) << logged;
}

// Under a new UIDVALIDITY the remembered UIDs name other messages, or none.
TEST(FlagRecheck, a_reset_takes_the_folders_record_along) {
  Store s;
  ASSERT_TRUE(save_flag_recheck(s.fx.store(), "acc|INBOX", {{{2, 2}}, 1, 5}));
  ASSERT_TRUE(save_flag_recheck(s.fx.store(), "acc|Work", {{{2, 2}}, 1, 5}));
  ASSERT_TRUE(reset_mailbox(s.fx.store(), "acc|INBOX", 99));
  EXPECT_EQ(*load_flag_recheck(s.fx.store(), "acc|INBOX"), std::nullopt);
  EXPECT_NE(*load_flag_recheck(s.fx.store(), "acc|Work"), std::nullopt) << "another folder's record went too";
}

}  // namespace
}  // namespace tevra
