/*
 * Covers the disk space of downloaded mail: where an account's files live, which bodies and
 * attachments go when usage passes the cap, and the commands that set the cap, clear downloads and
 * report usage. Stored attachments exist twice, as a database row naming a hash and as a file of
 * that name, and most tests check that the two change together. The Storage fixture sets up one
 * account with its inbox and files folder; a test then adds rows and blob files separately, which
 * also lets it create a row without a file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "mail/host/host_state.h"
#include "mail/store/eviction.h"
#include "mail/store/storage_commands.h"
#include "support/mail_fixture.h"
#include "support/statement_cost.h"

namespace tevra {
namespace {

namespace fs = std::filesystem;
using test::MailFixture;

// A blob name in the program's own form; a different character stands for a different blob.
std::string hash_of(char c) { return std::string(64, c); }

class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.account("acc.1");
    inbox = fx.mailbox("acc.1", "INBOX", "inbox");
    dir = account_files_dir(fx.folder(), "acc.1");
    // An ofstream creates no folders, so without this blob_file would silently write nothing.
    fs::create_directories(dir);
  }
  std::int64_t msg(const std::string& thread = "t") {
    return fx.message({.account = "acc.1", .thread = thread, .mailboxes = {inbox}});
  }
  // Writes the file only. The size that counts toward usage is the one given to the attachment
  // row, whatever the length here.
  void blob_file(const std::string& hash) { std::ofstream(dir / hash) << "data"; }
  MailFixture fx;
  std::string inbox;
  fs::path dir;
};

// The dot is escaped as well, so an account named ".." can't lead out of the files folder.
// Escaping works on bytes: "Ü" is two bytes in UTF-8 and becomes %c3%9c.
TEST_F(Storage, files_dir_escapes_every_other_byte) {
  EXPECT_EQ(account_files_dir("/m", "a.b+c"), fs::path("/m/files/a%2eb%2bc"));
  EXPECT_EQ(account_files_dir("/m", "imap:Ü_-9"), fs::path("/m/files/imap%3a%c3%9c_-9"));
  EXPECT_EQ(account_files_dir("/m", ".."), fs::path("/m/files/%2e%2e"));
}

TEST(EscapeLike, escapes_the_three_pattern_characters_only) {
  // The backslash is the escape character and must itself be doubled, or it would change the
  // meaning of the character after it.
  EXPECT_EQ(escape_like(R"(50%_off\now ü)"), R"(50\%\_off\\now ü)");
  EXPECT_EQ(escape_like(""), "");
}

// Usage over the cap evicts the shortest least-recently-used prefix that
// covers the excess; bodies and stored attachments compete in one order.
TEST_F(Storage, eviction_takes_least_recently_used_until_under_cap) {
  struct Item {
    bool attachment;
    std::int64_t bytes;
    // May be empty for attachments only; the body branch below reads it without a check.
    std::optional<std::int64_t> last_access;
  };
  struct Case {
    std::int64_t cap;
    std::vector<Item> items;
    // One entry per item. In the first case 300 bytes stand against a cap of 100: dropping 150
    // leaves 150, dropping 100 more leaves 50, and the third item stays. In the third case usage
    // equals the cap and nothing goes.
    std::vector<bool> evicted;
  } cases[] = {
      {100, {{false, 150, 1}, {false, 100, 2}, {false, 50, 3}}, {true, true, false}},
      {100, {{false, 250, 1}, {false, 10, 2}, {false, 40, 3}}, {true, false, false}},
      {300, {{false, 250, 1}, {false, 10, 2}, {false, 40, 3}}, {false, false, false}},
      // A never-read attachment counts as time 0 and goes first.
      {100, {{false, 100, 5}, {true, 100, std::nullopt}, {true, 100, 9}}, {true, true, false}},
      // Not enough to reach the cap: everything goes.
      {0, {{false, 10, 1}, {true, 20, 2}}, {true, true}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // The cases share one database, so messages of the case before are removed or they would count
    // toward this cap.
    fx.exec("DELETE FROM messages; UPDATE accounts SET disk_cap_bytes = " + std::to_string(c.cap));
    std::vector<std::int64_t> ids;
    for (const auto& it : c.items) {
      auto m = msg("t" + std::to_string(n));
      if (it.attachment) {
        // Item number i gets the letter 'a' + i, which the file check at the end of the loop
        // relies on.
        std::string h = hash_of(static_cast<char>('a' + ids.size()));
        blob_file(h);
        ids.push_back(fx.attachment(m, "f", h, it.bytes, it.last_access));
      } else {
        fx.body(m, "text", it.bytes, *it.last_access);
        fx.exec("UPDATE messages SET body_state = 'full' WHERE id = " + std::to_string(m));
        ids.push_back(m);
      }
    }
    ASSERT_TRUE(enforce_disk_cap(fx.store(), "acc.1"));
    for (std::size_t i = 0; i < c.items.size(); ++i) {
      const auto id = std::to_string(ids[i]);
      // An evicted attachment keeps its row without hash and bytes, so it can still be listed. An
      // evicted body loses its row, and its message is marked "evicted".
      bool gone = c.items[i].attachment
                      ? fx.scalar("SELECT blob_hash IS NULL AND stored_bytes = 0 FROM attachments WHERE id = " + id)
                      : fx.scalar("SELECT count(*) = 0 FROM bodies WHERE message_id = " + id) &&
                            fx.scalar_text("SELECT body_state FROM messages WHERE id = " + id) == "evicted";
      EXPECT_EQ(gone, c.evicted[i]) << "item " << i;
      if (c.items[i].attachment) {
        EXPECT_EQ(fs::exists(dir / hash_of(static_cast<char>('a' + i))), !c.evicted[i]);
      }
    }
    ++n;
  }
}

TEST_F(Storage, shared_blob_is_kept_while_referenced_and_missing_file_is_no_error) {
  auto m = msg();
  const auto h = hash_of('c');
  blob_file(h);
  auto a1 = fx.attachment(m, "a.pdf", h, 4);
  // Two rows share one file. Releasing the first must leave the file for the second; only the last
  // release deletes it.
  auto a2 = fx.attachment(m, "b.pdf", h, 4);
  std::int64_t first[] = {a1};
  ASSERT_TRUE(release_attachment_blob(fx.store(), "acc.1", first));
  EXPECT_TRUE(fs::exists(dir / h));
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM attachments WHERE blob_hash IS NOT NULL"), 1);
  std::int64_t second[] = {a2};
  ASSERT_TRUE(release_attachment_blob(fx.store(), "acc.1", second));
  EXPECT_FALSE(fs::exists(dir / h));

  // Deleted by hand: the release still clears the row and succeeds.
  auto a3 = fx.attachment(m, "c.pdf", hash_of('d'), 9);
  std::int64_t third[] = {a3};
  ASSERT_TRUE(release_attachment_blob(fx.store(), "acc.1", third));
  EXPECT_EQ(fx.scalar("SELECT stored_bytes FROM attachments WHERE id = " + std::to_string(a3)), 0);
}

// A release asks, for each blob, whether another attachment of the account
// still names it: that finds the blob's attachments, not every message of the
// account (clearing a large account's attachments asks it thousands of times).
TEST_F(Storage, whether_a_blob_is_shared_is_found_from_the_blob) {
  int n = 0;
  auto release = [&] {
    // A fresh letter each time means no other attachment names the blob, so the file has to go and
    // the sharing question is really asked.
    const auto h = hash_of(static_cast<char>('a' + n++));
    blob_file(h);
    std::int64_t ids[] = {fx.attachment(msg(), "a.pdf", h, 4)};
    sqlite::Connection* reader = &*fx.store().read();
    test::StatementLog log(*reader);
    EXPECT_TRUE(release_attachment_blob(fx.store(), "acc.1", ids));
    EXPECT_FALSE(fs::exists(dir / h));
    return log.costliest();
  };
  fx.bulk_messages("acc.1", inbox, 200, 1'700'000'000'000);
  const auto small = release();
  // Brings the total to 4,000 messages, twenty times as many as at the first measurement.
  fx.bulk_messages("acc.1", inbox, 3800, 1'600'000'000'000);
  const auto large = release();
  // Half as many steps again is allowed for noise: 100 steps before permit up to 149 now. A scan
  // of the account's messages would grow about twentyfold.
  EXPECT_LT(large.steps, small.steps * 3 / 2) << "with 200 messages: " << small.steps << " steps, with 4,000: "
                                              << large.steps << " in\n" << large.sql;
}

TEST_F(Storage, release_of_unknown_attachment_rolls_back) {
  auto m = msg();
  auto a = fx.attachment(m, "a.pdf", hash_of('e'), 4);
  // The valid id comes first, so its row may already be cleared when 999 fails; the bytes must be
  // back afterwards.
  std::int64_t ids[] = {a, 999};
  auto r = release_attachment_blob(fx.store(), "acc.1", ids);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "mail store: Query returned no rows");
  EXPECT_EQ(fx.scalar("SELECT stored_bytes FROM attachments WHERE id = " + std::to_string(a)), 4);
}

// A blob name of another form than the program's own hash is never used as a path.
TEST_F(Storage, blob_names_that_are_not_hashes_touch_no_file) {
  auto m = msg();
  // This is where "../../victim" leads from the account's folder, two levels up, so using the name
  // as a path would delete it.
  std::ofstream(fx.folder() / "victim") << "keep";
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "x") << "keep";
  for (const char* name : {"../../victim", "sub/x", "/etc/hostname", "ABCDEF"}) {
    auto a = fx.attachment(m, "x", std::string(name), 1);
    std::int64_t ids[] = {a};
    // An odd name is no error: the row is cleared like any other and only the file step is left
    // out.
    ASSERT_TRUE(release_attachment_blob(fx.store(), "acc.1", ids)) << name;
  }
  EXPECT_TRUE(fs::exists(fx.folder() / "victim"));
  EXPECT_TRUE(fs::exists(dir / "sub" / "x"));
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM attachments WHERE blob_hash IS NOT NULL"), 0);
}

// The smallest accepted cap is 104857600 bytes, 100 MiB. An empty id or one of 513 characters is
// refused for its form, while "nobody" is well formed and fails only at the lookup.
TEST_F(Storage, set_disk_cap_checks_size_and_account) {
  struct Case {
    std::string account;
    std::int64_t bytes;
    std::string error;  // empty: accepted
  } cases[] = {
      {"acc.1", 104857599, "disk_cap_too_small"},
      {"acc.1", -1, "disk_cap_too_small"},
      {"", 104857600, "invalid_id"},
      {std::string(513, 'a'), 104857600, "invalid_id"},
      {"nobody", 104857600, "mail store: Query returned no rows"},
      {"acc.1", 104857600, ""},
  };
  for (const auto& c : cases) {
    auto r = mail_set_disk_cap(fx.store(), DiskCapIn{c.account, c.bytes});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(to_json(*r).is_null());
      EXPECT_EQ(fx.scalar("SELECT disk_cap_bytes FROM accounts"), c.bytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      // A refusal leaves the cap at its initial value. The accepted case stands last because it
      // changes that value for whatever follows.
      EXPECT_EQ(fx.scalar("SELECT disk_cap_bytes FROM accounts"), 2147483648);
    }
  }
}

// Setting the cap reports the missing engine before looking at its bad arguments, whereas the
// clear commands check the id first. A caller sees only the first failure, so the order is part of
// the behaviour.
TEST(StorageCommands, check_order_without_engine) {
  MailHostState host;
  EXPECT_EQ(mail_set_disk_cap(host, DiskCapIn{"", 1}).error(), "mail_not_started");
  EXPECT_EQ(mail_clear_attachments(host, "").error(), "invalid_id");
  EXPECT_EQ(mail_clear_downloaded(host, "").error(), "invalid_id");
  EXPECT_EQ(mail_clear_downloaded(host, "a").error(), "mail_not_started");
  EXPECT_EQ(mail_storage_stats(host).error(), "mail_not_started");
}

TEST_F(Storage, clear_downloaded_resets_bodies_and_evicted_messages) {
  auto with_body = msg();
  auto evicted = msg();
  auto plain = msg();
  fx.body(with_body, "secret words", 10, 1);
  // The index row is written by hand with the message id as its rowid, which is how clearing finds
  // it.
  fx.exec("UPDATE messages SET body_state = 'full', subject = 'Quarterly' WHERE id = " + std::to_string(with_body) +
          "; UPDATE messages SET body_state = 'evicted' WHERE id = " + std::to_string(evicted) +
          "; INSERT INTO messages_fts (rowid, subject, body) VALUES (" + std::to_string(with_body) +
          ", 'Quarterly', 'secret words')");
  const auto h = hash_of('f');
  blob_file(h);
  fx.attachment(plain, "x.pdf", h, 4);
  auto r = mail_clear_downloaded(fx.store(), "acc.1");
  ASSERT_TRUE(r) << r.error();
  // Counts the messages whose body state changed: the stored one and the evicted one. The third
  // was already "none", though its attachment file is removed too.
  EXPECT_EQ(r->count, 2);
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM bodies"), 0);
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM messages WHERE body_state = 'none'"), 3);
  EXPECT_FALSE(fs::exists(dir / h));
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'secret'"), 0);
  // Clearing takes the body out of the index but keeps the subject searchable.
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'quarterly'"), 1);
}

TEST_F(Storage, stats_list_every_account_in_id_order) {
  // Added after "acc.1" but sorts before it, and is listed with zeros although it has no mail.
  fx.account("0-empty");
  auto m = msg();
  fx.body(m, "x", 70, 1);
  fx.attachment(m, "a", hash_of('1'), 30);
  auto r = mail_storage_stats(fx.store());
  ASSERT_TRUE(r);
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(to_json(*r).dump(),
            R"([{"accountId":"0-empty","mailBytes":0,"attachmentBytes":0,"messageCount":0,"diskCapBytes":2147483648},)"
            R"({"accountId":"acc.1","mailBytes":70,"attachmentBytes":30,"messageCount":1,"diskCapBytes":2147483648}])");
}

}  // namespace
}  // namespace tevra
