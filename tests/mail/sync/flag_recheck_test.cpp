// The held messages whose flag answer could not be read, kept per folder to be asked again: their
// stored form (a value that can't be read is forgotten, not read as every UID), the pace of their
// asks, the pieces a walk over them asks for, and that a reset or a removed account takes them along.
#include <gtest/gtest.h>

#include <algorithm>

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
  // The misses of a grown pace are kept; a record without them (as written before) is at the first.
  const FlagRecheck grown{{{2, 2}}, 1, 1718000000000, 3};
  EXPECT_EQ(flag_recheck_text(grown), "2 1 1718000000000 3");
  EXPECT_EQ(parse_flag_recheck(flag_recheck_text(grown)), grown);
  EXPECT_EQ(parse_flag_recheck("2 1 1718000000000")->misses, 0u);
  EXPECT_EQ(parse_flag_recheck("2 1 1 4000000000")->misses, kFlagRecheckMostMisses);
  for (const char* bad : {"", "2,5:7", "2,5:7 5", "2,5:7 x 1", "2,5:7 5 1x", " 5 1", "0 1 1", "2,5:* 1 1", "2,,3 1 1",
                          "2, 1 1", "4294967296 1 1", "2 4294967296 1", "2 1 1 extra", "2 1 1 -1", "2 1 1 3 4",
                          "2 1 1 ", "2 1 1 4294967296"}) {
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

// One corrupt row must not have the account ask for every flag of a folder: it is forgotten, with
// one line, by either reader, and the folder's other records stay.
TEST(FlagRecheck, a_value_that_cannot_be_read_is_forgotten) {
  for (const bool by_account : {false, true}) {
    SCOPED_TRACE(by_account ? "flag_rechecks_of" : "load_flag_recheck");
    Store s;
    s.fx.kv("flagcheck:acc|INBOX", "2,5:7 one 0");
    const FlagRecheck work{{{4, 4}}, 1, 5};
    ASSERT_TRUE(save_flag_recheck(s.fx.store(), "acc|Work", work));
    ::testing::internal::CaptureStderr();
    if (by_account) {
      auto all = flag_rechecks_of(s.fx.store(), "acc");
      ASSERT_TRUE(all);
      EXPECT_EQ(*all, (std::map<std::string, FlagRecheck>{{"acc|Work", work}}));
    } else {
      auto loaded = load_flag_recheck(s.fx.store(), "acc|INBOX");
      ASSERT_TRUE(loaded);
      EXPECT_EQ(*loaded, std::nullopt);
    }
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.fx.scalar("SELECT COUNT(*) FROM kv WHERE key = 'flagcheck:acc|INBOX'"), 0) << "the row was kept";
    EXPECT_EQ(s.fx.scalar("SELECT COUNT(*) FROM kv WHERE key = 'flagcheck:acc|Work'"), 1);
    EXPECT_NE(logged.find("[mail] acc|INBOX: "), std::string::npos) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    // Told once: the next read finds nothing to tell.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(*load_flag_recheck(s.fx.store(), "acc|INBOX"), std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

// The wait before the next ask doubles with each miss from the first, up to the longest; a first
// wait longer than that is kept as it is.
TEST(FlagRecheck, the_wait_doubles_with_each_miss_up_to_an_hour) {
  struct Row {
    std::uint32_t misses;
    std::int64_t every;
    std::int64_t wait;
  };
  const std::vector<Row> rows = {
      {0, kFlagRecheckMs, 60'000},    {1, kFlagRecheckMs, 120'000},         {5, kFlagRecheckMs, 1'920'000},
      {6, kFlagRecheckMs, 3'600'000}, {32, kFlagRecheckMs, 3'600'000},      {3, 300, 2'400},
      {32, 300, 3'600'000},           {2, 7'200'000, 7'200'000},            {4, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.misses) + " misses, every " + std::to_string(row.every));
    const FlagRecheck record{{{2, 2}}, 1, 1'000'000, row.misses};
    EXPECT_EQ(flag_recheck_wait(record, row.every), row.wait);
    EXPECT_FALSE(flag_recheck_due(record, 1'000'000 + row.wait - 1, row.every) && row.wait > 0);
    EXPECT_TRUE(flag_recheck_due(record, 1'000'000 + row.wait, row.every));
  }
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
