// The database side of the cursor: load/save, reset for a new UIDVALIDITY,
// forgetting expunged UIDs and removing orphaned messages.
#include <gtest/gtest.h>

#include "mail/sync/cursor_store.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

// Checks the stored sync cursor of a mailbox and the clean-up that goes with it, against a fresh
// store holding an inbox and an archive. Saving and loading move the cursor in and out of the
// mailboxes row, while resetting, dropping and forgetting also remove memberships or per-folder kv
// rows. The second folder is there to show what must survive: a message goes when its last
// membership goes, and the archive's rows stay. Expected values are read back with plain SQL, so
// they don't rest on the functions under test.
class StoreCursor : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.account("acc");
    inbox = fx.mailbox("acc", "INBOX", "inbox");
    archive = fx.mailbox("acc", "Archive", "archive");
  }
  std::int64_t count(const std::string& table) { return fx.scalar("SELECT COUNT(*) FROM " + table); }
  test::MailFixture fx;
  std::string inbox, archive;
};

TEST_F(StoreCursor, save_and_load_round_trip) {
  // Two levels of result: the outer one tells whether the query worked, the inner one whether the
  // mailbox has a row. An unknown id is a success without a value, and a new mailbox is a row
  // whose cursor fields are unset.
  auto none = load_mailbox_cursor(fx.store(), "acc|Nope");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto fresh = load_mailbox_cursor(fx.store(), inbox);
  ASSERT_TRUE(fresh && fresh->has_value());
  EXPECT_FALSE((*fresh)->uidvalidity || (*fresh)->uidnext || (*fresh)->floor_uid || (*fresh)->backfill_state);

  // The values are chosen for width: 4000000000 does not fit a signed 32-bit integer and 1 << 40
  // does not fit 32 bits at all, so a narrower type on the way would show below.
  ASSERT_TRUE(save_mailbox_cursor(fx.store(), inbox, {.highest_modseq = 1ull << 40, .uid_next = 900,
                                                      .uid_validity = 4000000000u}, 700, true, std::nullopt));
  auto c = load_mailbox_cursor(fx.store(), inbox);
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ((*c)->uidvalidity, 4000000000);
  EXPECT_EQ((*c)->uidnext, 900);
  EXPECT_EQ((*c)->highestmodseq, std::int64_t(1) << 40);
  EXPECT_EQ((*c)->floor_uid, 700);
  EXPECT_EQ((*c)->backfill_state, "pending");
  // Absent values are stored as NULL.
  ASSERT_TRUE(save_mailbox_cursor(fx.store(), inbox, {.uid_validity = 5}, std::nullopt, false, std::nullopt));
  c = load_mailbox_cursor(fx.store(), inbox);
  EXPECT_FALSE((*c)->uidnext || (*c)->highestmodseq || (*c)->floor_uid);
  EXPECT_EQ((*c)->backfill_state, "done");
  // An unknown mailbox updates nothing and is no error.
  EXPECT_TRUE(save_mailbox_cursor(fx.store(), "acc|Nope", {.uid_validity = 5}, std::nullopt, false, std::nullopt));
}

// A pass computed its window from one depth; if the account's depth grew while it ran (the task is
// being replaced), its "done" would claim a window it never searched. All of a wider window holds
// a narrower one.
TEST_F(StoreCursor, a_folder_is_marked_done_only_when_the_accounts_window_is_no_wider_than_the_passs) {
  struct Case {
    // Spliced into the UPDATE as SQL text, so "NULL" becomes a real NULL, which stands for the
    // whole history, as nullopt does for the pass.
    const char* stored;                      // history_depth_days now
    std::optional<std::int64_t> pass_depth;  // the depth the pass's window came from
    bool pending;
    const char* state;
  } cases[] = {
      {"90", 90, false, "done"},        {"365", 90, false, "pending"}, {"NULL", 90, false, "pending"},
      {"30", 90, false, "done"},        {"NULL", std::nullopt, false, "done"},
      {"90", std::nullopt, false, "done"}, {"90", 90, true, "pending"}, {"365", 90, true, "pending"},
  };
  // With 90 searched, a stored 30 gives "done" but 365 or NULL gives "pending". A pass over the
  // whole history covers both depths tried with it, and c.pending set to true gives "pending" even
  // where the depths agree.
  for (const Case& c : cases) {
    fx.exec(std::string("UPDATE accounts SET history_depth_days = ") + c.stored + " WHERE id = 'acc'");
    ASSERT_TRUE(save_mailbox_cursor(fx.store(), inbox, {.uid_next = 9, .uid_validity = 7}, 3, c.pending, c.pass_depth));
    EXPECT_EQ(fx.scalar_text("SELECT backfill_state FROM mailboxes WHERE id = '" + inbox + "'"), c.state)
        << c.stored << " " << c.pass_depth.value_or(-1) << " " << c.pending;
  }
}

TEST_F(StoreCursor, reset_keeps_messages_held_elsewhere) {
  const auto shared = fx.message({.account = "acc", .thread = "t1", .mailboxes = {inbox, archive}, .subject = "S"});
  fx.message({.account = "acc", .thread = "t2", .mailboxes = {inbox}, .subject = "Only"});
  // Indexed so that the search row of the surviving message can be counted after the reset.
  fx.index(shared);
  ASSERT_TRUE(save_mailbox_cursor(fx.store(), inbox, {.uid_next = 9, .uid_validity = 7}, 1, true, std::nullopt));
  // The old UIDs' records are void; another folder's stay.
  for (const std::string& mailbox : {inbox, archive})
    for (const char* prefix : {"flagcheck:", "header_breaks:"})
      fx.exec("INSERT INTO kv (key, value) VALUES ('" + std::string(prefix) + mailbox + "', '7')");
  // Both messages lose their inbox membership. The shared one still has the archive and stays,
  // while t2 has no folder left and is deleted; the views must then list t1 under the archive
  // alone.
  ASSERT_TRUE(reset_mailbox(fx.store(), inbox, 9));
  EXPECT_EQ(fx.scalar_text("SELECT group_concat(key, ' ') FROM (SELECT key FROM kv ORDER BY key)"),
            "flagcheck:" + archive + " header_breaks:" + archive);
  EXPECT_EQ(count("messages"), 1);  // t2's only copy went
  EXPECT_EQ(fx.scalar_text("SELECT thread_id FROM messages"), "t1");
  EXPECT_EQ(count("messages_fts"), 1);
  EXPECT_EQ(fx.scalar_text("SELECT group_concat(thread_id || '@' || mailbox_id) FROM thread_views"), "t1@" + archive);
  auto c = load_mailbox_cursor(fx.store(), inbox);
  // The new UIDVALIDITY is stored and the rest of the cursor cleared, since UIDs counted under the
  // old value 7 mean nothing under 9.
  EXPECT_EQ((*c)->uidvalidity, 9);
  EXPECT_FALSE((*c)->uidnext || (*c)->floor_uid || (*c)->backfill_state);
}

// A folder gone from the server takes its kept rows along, in its own transaction; another
// folder's stay.
TEST_F(StoreCursor, a_dropped_folder_takes_its_kept_rows_along) {
  // In these rows the folder's id is part of the key text, so they have to be removed by key and
  // don't go with the mailboxes row by themselves.
  for (const std::string& mailbox : {inbox, archive})
    for (const char* prefix : {"flagcheck:", "header_breaks:", "placeholder_copies_from:"})
      fx.exec("INSERT INTO kv (key, value) VALUES ('" + std::string(prefix) + mailbox + "', '7')");
  ASSERT_TRUE(drop_mailbox(fx.store(), inbox));
  EXPECT_EQ(fx.scalar_text("SELECT group_concat(key, ' ') FROM (SELECT key FROM kv ORDER BY key)"),
            "flagcheck:" + archive + " header_breaks:" + archive + " placeholder_copies_from:" + archive);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM mailboxes WHERE id = '" + inbox + "'"), 0);
}

TEST_F(StoreCursor, forget_uids_removes_orphans_with_their_rows) {
  const auto only = fx.message({.account = "acc", .thread = "t1", .mailboxes = {inbox}, .subject = "A"});
  fx.message({.account = "acc", .thread = "t1", .mailboxes = {inbox, archive}, .subject = "B"});
  fx.body(only, "text");
  fx.attachment(only, "a.pdf");
  fx.index(only);
  // The fixture picks the UIDs, so they are looked up here instead of being assumed.
  const auto uid_of = [&](std::int64_t msg) {
    return static_cast<std::uint32_t>(fx.scalar("SELECT uid FROM message_mailboxes WHERE mailbox_id = '" + inbox +
                                                "' AND message_id = " + std::to_string(msg)));
  };
  const std::uint32_t only_uid = uid_of(only);
  // Relies on the two messages getting consecutive ids, as they are inserted one after the other.
  const std::uint32_t shared_uid = uid_of(only + 1);
  // 999999 is in no folder. It comes first to show that an unknown UID is no error and doesn't
  // stop the ones after it.
  ASSERT_TRUE(forget_uids(fx.store(), inbox, {999999, only_uid, shared_uid}));
  EXPECT_EQ(count("messages"), 1);
  // Counts can't be negative, so a sum of 0 means that each of the three tables is empty.
  EXPECT_EQ(count("bodies") + count("attachments") + count("messages_fts"), 0);
  EXPECT_EQ(count("message_mailboxes"), 1);
  EXPECT_EQ(fx.scalar_text("SELECT mailbox_id FROM thread_views"), archive);
}

TEST_F(StoreCursor, failed_forget_changes_nothing) {
  fx.message({.account = "acc", .thread = "t1", .mailboxes = {inbox}, .subject = "A"});
  // ABORT undoes the failing statement but leaves the transaction open, so changes made before it
  // vanish only if the caller rolls back. Message A has no other folder, so both calls below try
  // to delete it and hit the trigger.
  fx.exec("CREATE TRIGGER stop BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'no'); END");
  const auto uid = static_cast<std::uint32_t>(fx.scalar("SELECT uid FROM message_mailboxes"));
  EXPECT_FALSE(forget_uids(fx.store(), inbox, {uid}));
  EXPECT_FALSE(reset_mailbox(fx.store(), inbox, 3));
  EXPECT_EQ(count("message_mailboxes"), 1);
  EXPECT_EQ(count("thread_views"), 1);
  // Still unset: the failed reset did not leave its new UIDVALIDITY 3 behind.
  EXPECT_FALSE((*load_mailbox_cursor(fx.store(), inbox))->uidvalidity);
}

TEST_F(StoreCursor, last_synced_and_push) {
  ASSERT_TRUE(save_last_synced(fx.store(), "acc", 123, true));
  // Without a push value the stored one is kept: 456 * 10 + 1 gives 4561. The explicit false
  // further down clears it, giving 789 * 10 + 0 = 7890.
  ASSERT_TRUE(save_last_synced(fx.store(), "acc", 456, std::nullopt));
  EXPECT_EQ(fx.scalar("SELECT last_synced_ms * 10 + push FROM accounts"), 4561);
  ASSERT_TRUE(save_last_synced(fx.store(), "acc", 789, false));
  EXPECT_EQ(fx.scalar("SELECT last_synced_ms * 10 + push FROM accounts"), 7890);
}

}  // namespace
}  // namespace tevra
