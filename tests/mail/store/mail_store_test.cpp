/*
 * Checks how the mail database is opened, migrated and shared, on real files in a test folder. The
 * migration tests bring a raw file to an older version with migrate_mail_db, add rows, close that
 * connection, and let open_mail_store carry the file to kMailSchemaVersion before comparing rows.
 * Others pin down the kind and text of errors when opening fails, what an account's deletion takes
 * with it, and what a reader sees of an open write. The last one covers the check on user ids
 * before they become folder names.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "mail/store/kv.h"
#include "mail/store/mail_store.h"
#include "mail/store/schema.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

using test::MailFixture;
using test::MailTestDir;

// Lists column names in table order, which the tests need to see that later columns come last. The
// table name is pasted into the SQL text, so it must be a plain name without quotes. An unknown
// table gives an empty list, not an error.
std::vector<std::string> columns(sqlite::Connection& c, const std::string& table) {
  auto st = c.prepare("SELECT name FROM pragma_table_info('" + table + "')").value();
  std::vector<std::string> out;
  while (st.step().value()) out.push_back(st.text(0));
  return out;
}

// Reads the version through a connection of its own, so the answer is what the file holds and not
// what an open store believes. The file must already exist, since a read-only open does not create
// it.
std::int64_t user_version_of(const std::filesystem::path& file) {
  auto c = sqlite::Connection::open(file, sqlite::OpenMode::ReadOnly).value();
  return c.query_int64("PRAGMA user_version").value();
}

TEST(MailStore, fresh_store_reaches_last_version_with_step_columns_last) {
  MailTestDir dir;
  auto store = open_mail_store(dir.path() / "mail" / "u1");
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(user_version_of(dir.path() / "mail" / "u1" / "mail.db"), kMailSchemaVersion);
  auto r = (*store)->read();
  auto acc = columns(*r, "accounts");
  ASSERT_GE(acc.size(), 2u);
  // SQLite appends columns added by ALTER TABLE, so a new store that runs through the same steps
  // ends with the same column order as a migrated one.
  EXPECT_EQ(acc[acc.size() - 2], "last_synced_ms");
  EXPECT_EQ(acc.back(), "push");
  auto msg = columns(*r, "messages");
  EXPECT_EQ(std::vector<std::string>(msg.end() - 3, msg.end()),
            (std::vector<std::string>{"classify_stage", "classify_rule_id", "internal_date_ms"}));
  EXPECT_EQ(columns(*r, "outbox").back(), "copy_due_ms");
  EXPECT_EQ(columns(*r, "drafts").back(), "copy_due_ms");
  // SQLite keeps this setting per connection and usually has it off; without it the cascading
  // deletes would do nothing.
  EXPECT_EQ(r->query_int64("PRAGMA foreign_keys").value(), 1);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "mail" / "u1").c_str(), &st), 0);
  // Folder and file are open to their owner alone: 0700 for the folder and 0600 for the database.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.path() / "mail" / "u1" / "mail.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A store left at each earlier version migrates forward and keeps its rows.
TEST(MailStore, earlier_versions_migrate_forward_with_rows_intact) {
  // The last round starts at the current version, so reopening a store with no step left to run is
  // covered too.
  for (std::uint32_t start = 1; start <= kMailSchemaVersion; ++start) {
    SCOPED_TRACE(start);
    MailTestDir dir;
    const auto folder = dir.path() / "m";
    std::filesystem::create_directories(folder);
    {
      auto c = sqlite::Connection::open(folder / "mail.db", sqlite::OpenMode::ReadWrite).value();
      // The second argument is the version to stop at, which leaves the file as a store of that
      // age.
      ASSERT_TRUE(migrate_mail_db(c, start));
      // One set of inserts serves all starting versions, so it may name only columns that exist
      // from version 1 on.
      ASSERT_TRUE(c.exec("INSERT INTO accounts (id, address, provider, created_at_ms) VALUES ('a', 'a@x', 'imap', 5);"
                         "INSERT INTO mailboxes (id, account_id, path, name, role) VALUES ('a|INBOX','a','INBOX','Inbox','inbox');"
                         "INSERT INTO messages (id, account_id, ext_id, thread_id, date_ms, subject) VALUES (7,'a','e1','t1',9,'kept');"
                         "INSERT INTO kv (key, value) VALUES ('k', 'v');"));
    }
    auto store = open_mail_store(folder);
    ASSERT_TRUE(store) << store.error().text();
    // The fixture is laid over the store just opened instead of making its own, so its query
    // helpers read the migrated file.
    MailFixture fx(*store);
    EXPECT_EQ(fx.scalar("PRAGMA user_version"), kMailSchemaVersion);
    EXPECT_EQ(fx.scalar_text("SELECT subject FROM messages WHERE id = 7"), "kept");
    EXPECT_EQ(fx.scalar("SELECT count(*) FROM mailboxes"), 1);
    EXPECT_EQ(kv_get(**store, "k").value(), "v");
    // Step columns exist and are NULL on old rows.
    EXPECT_EQ(fx.scalar("SELECT internal_date_ms IS NULL AND classify_stage IS NULL FROM messages"), 1);
    // The runs of UIDs a server kept back are there, empty.
    EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM withheld_ranges"), 0);
    // A message that was there before the index came is in it.
    EXPECT_EQ(fx.scalar("SELECT id FROM messages INDEXED BY messages_no_body\n"
                        "WHERE account_id = 'a' AND body_state = 'none'"),
              7);
  }
}

// The UIDs kept one row each become runs of one mark per mailbox; none is lost.
TEST(MailStore, withheld_uids_become_runs_when_the_store_migrates) {
  MailTestDir dir;
  {
    auto c = sqlite::Connection::open(dir.path() / "mail.db", sqlite::OpenMode::ReadWrite).value();
    // Version 6 still has the table with one row per UID, which a later step replaces.
    ASSERT_TRUE(migrate_mail_db(c, 6));
    std::string rows;
    // Builds the list of values for one insert, with a comma before each group except the first.
    auto row = [&](const char* mailbox, int uid, int new_mail) {
      rows += std::string(rows.empty() ? "" : ",") + "('" + mailbox + "', " + std::to_string(uid) + ", " +
              std::to_string(new_mail) + ")";
    };
    // INBOX: 1:3 old, 4:5 new, 6 old, 9 old, 10:11 new, 4294967295 old; Archive: 2:3 new.
    for (int uid : {1, 2, 3, 6, 9}) row("a|INBOX", uid, 0);
    for (int uid : {4, 5, 10, 11}) row("a|INBOX", uid, 1);
    // The largest 32-bit UID does not fit the int parameter of the helper, so its row is written
    // out by hand.
    rows += ",('a|INBOX', 4294967295, 0)";
    // The higher UID goes in first, so the run 2-3 comes out right only if the step goes by UID
    // and not by order of insertion.
    for (int uid : {3, 2}) row("a|Archive", uid, 1);
    ASSERT_TRUE(c.exec("INSERT INTO accounts (id, address, provider, created_at_ms) VALUES ('a', 'a@x', 'imap', 5);"
                       "INSERT INTO mailboxes (id, account_id, path, name, role) VALUES ('a|INBOX','a','INBOX','Inbox','inbox'),"
                       "('a|Archive','a','Archive','Archive','archive');"
                       "INSERT INTO withheld_uids (mailbox_id, uid, new_mail) VALUES " + rows + ";"));
  }
  auto store = open_mail_store(dir.path());
  ASSERT_TRUE(store) << store.error().text();
  MailFixture fx(*store);
  // A run ends at a gap or where the mark changes: 3 and 4 are neighbours but differ in mark,
  // giving 1-3 and 4-5*, and 6 stands alone for the same reason. A lone UID becomes a run with
  // equal ends. The inner ORDER BY fixes the order in which the runs are joined.
  EXPECT_EQ(fx.scalar_text("SELECT group_concat(r, ' ') FROM (SELECT mailbox_id || ':' || first_uid || '-' || last_uid ||\n"
                           "(CASE new_mail WHEN 1 THEN '*' ELSE '' END) AS r FROM withheld_ranges\n"
                           "ORDER BY mailbox_id, first_uid)"),
            "a|Archive:2-3* a|INBOX:1-3 a|INBOX:4-5* a|INBOX:6-6 a|INBOX:9-9 a|INBOX:10-11* a|INBOX:4294967295-4294967295");
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'withheld_uids'"), 0);
  // The runs still go with their mailbox.
  fx.exec("DELETE FROM mailboxes WHERE id = 'a|INBOX'");
  // Only the archive's run is left, so the new table is tied to its mailbox as the deletion
  // requires.
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM withheld_ranges"), 1);
}

// A version-7 store's queued, sent and draft rows come through whole, nothing refused yet.
TEST(MailStore, outbox_and_drafts_keep_their_rows_when_copy_columns_come) {
  MailTestDir dir;
  {
    auto c = sqlite::Connection::open(dir.path() / "mail.db", sqlite::OpenMode::ReadWrite).value();
    ASSERT_TRUE(migrate_mail_db(c, 7));
    // The two outbox rows differ in state and in which optional fields are NULL, so a copy that
    // mixed up columns or turned NULL into a value would change the text compared below.
    ASSERT_TRUE(c.exec("INSERT INTO accounts (id, address, provider, created_at_ms) VALUES ('a', 'a@x', 'imap', 5);"
                       "INSERT INTO outbox (id, account_id, draft_id, mime, state, attempts, last_error, not_before_ms,"
                       " created_at_ms, submitted_at_ms) VALUES"
                       " ('o1', 'a', 'd1', X'4142', 'pending', 2, 'busy', 40, 30, NULL),"
                       " ('o2', 'a', NULL, X'4344', 'sent', 0, NULL, 50, 31, 33);"
                       "INSERT INTO drafts (id, account_id, thread_id, json, server_mailbox_id, server_uid, updated_at_ms)"
                       " VALUES ('d1', 'a', 't', '{}', 'a|Drafts', 9, 77);"));
  }
  auto store = open_mail_store(dir.path());
  ASSERT_TRUE(store) << store.error().text();
  MailFixture fx(*store);
  // Joining text with NULL gives NULL in SQL, and group_concat skips such rows, so optional fields
  // are shown as a dash. The last three fields of each row are the new ones: no copy attempts, no
  // error and no due time.
  EXPECT_EQ(fx.scalar_text("SELECT group_concat(id || ':' || ifnull(draft_id, '-') || ':' || hex(mime) || ':' || state || ':' ||"
                           " attempts || ':' || ifnull(last_error, '-') || ':' || not_before_ms || ':' || created_at_ms || ':' ||"
                           " ifnull(submitted_at_ms, '-') || ':' || copy_attempts || ':' || ifnull(copy_error, '-') || ':' ||"
                           " ifnull(copy_due_ms, '-'), ' ') FROM (SELECT * FROM outbox ORDER BY id)"),
            "o1:d1:4142:pending:2:busy:40:30:-:0:-:- o2:-:4344:sent:0:-:50:31:33:0:-:-");
  EXPECT_EQ(fx.scalar_text("SELECT id || ':' || thread_id || ':' || json || ':' || server_mailbox_id || ':' || server_uid ||"
                           " ':' || updated_at_ms || ':' || copy_attempts || ':' || ifnull(copy_error, '-') || ':' ||"
                           " ifnull(copy_due_ms, '-') FROM drafts"),
            "d1:t:{}:a|Drafts:9:77:0:-:-");
}

TEST(MailStore, later_version_opens_unchanged) {
  MailTestDir dir;
  // One above the newest version known here stands for a file written by a newer program. Opening
  // it must succeed and must not lower the number, or that program would run its steps again.
  const std::int64_t later = kMailSchemaVersion + 1;
  {
    auto s = open_mail_store(dir.path()).value();
    auto w = s->write();
    ASSERT_TRUE(w->exec("PRAGMA user_version = " + std::to_string(later)));
  }
  auto s = open_mail_store(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(user_version_of(dir.path() / "mail.db"), later);
}

// A version below zero is refused as a database error. The block closes the raw connection before
// the store opens the same file.
TEST(MailStore, negative_user_version_does_not_open) {
  MailTestDir dir;
  {
    auto c = sqlite::Connection::open(dir.path() / "mail.db", sqlite::OpenMode::ReadWrite).value();
    ASSERT_TRUE(c.exec("PRAGMA user_version = -1"));
  }
  auto s = open_mail_store(dir.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, MailStoreError::Kind::SQLite);
  EXPECT_TRUE(s.error().text().starts_with("mail store: ")) << s.error().text();
}

TEST(MailStore, failed_step_leaves_store_as_it_was_and_reopen_retries) {
  MailTestDir dir;
  {
    auto c = sqlite::Connection::open(dir.path() / "mail.db", sqlite::OpenMode::ReadWrite).value();
    ASSERT_TRUE(migrate_mail_db(c, 1));
    // A column step 2 will add already exists: its second statement fails.
    ASSERT_TRUE(c.exec("ALTER TABLE accounts ADD COLUMN push INTEGER"));
  }
  auto failed = open_mail_store(dir.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, MailStoreError::Kind::SQLite);
  EXPECT_EQ(failed.error().text(), "mail store: duplicate column name: push");
  {
    auto c = sqlite::Connection::open(dir.path() / "mail.db", sqlite::OpenMode::ReadWrite).value();
    // Both the version and the columns must be back at version 1. Had the first statement's column
    // stayed behind, the retry would stop at it as a duplicate.
    EXPECT_EQ(c.query_int64("PRAGMA user_version").value(), 1);
    auto cols = columns(c, "accounts");
    EXPECT_EQ(std::count(cols.begin(), cols.end(), "last_synced_ms"), 0) << "first statement of the step rolled back";
    // With the extra column gone nothing blocks the step, and the next open runs from version 1 to
    // the end.
    ASSERT_TRUE(c.exec("ALTER TABLE accounts DROP COLUMN push"));
  }
  auto reopened = open_mail_store(dir.path());
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_EQ(user_version_of(dir.path() / "mail.db"), kMailSchemaVersion);
}

TEST(MailStore, folder_that_cannot_be_made_is_an_io_error) {
  MailTestDir dir;
  // A plain file stands where a parent folder is needed, so creating the folder below it has to
  // fail.
  std::ofstream(dir.path() / "file") << "x";
  auto s = open_mail_store(dir.path() / "file" / "sub");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, MailStoreError::Kind::Io);
  // Failures of the file system and of the database carry different prefixes, "mail store io: "
  // and "mail store: ". A message made by mail_error_msg gets the second.
  EXPECT_TRUE(mail_error_text(s.error()).starts_with("mail store io: ")) << s.error().text();
  EXPECT_EQ(mail_error_text(mail_error_msg("boom")), "mail store: boom");
}

TEST(MailStore, file_that_is_not_a_database_fails_with_engine_text) {
  MailTestDir dir;
  // The file needs real content: SQLite takes an empty file for a new database, while these bytes
  // do not match its header.
  std::ofstream(dir.path() / "mail.db") << std::string(4096, 'x');
  auto s = open_mail_store(dir.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "mail store: file is not a database");
}

// One delete on accounts must clear the rows that belong to the account through its mailboxes,
// messages and threads. The second account has a message of its own, which shows that the cascade
// stops at the right rows. The key-value and full-text rows have no such tie and stay until
// something else removes them.
TEST(MailStore, deleting_an_account_cascades_but_keeps_kv_and_fts) {
  MailFixture fx;
  fx.account("a");
  fx.account("b");
  auto inbox = fx.mailbox("a", "INBOX", "inbox");
  auto other = fx.mailbox("b", "INBOX", "inbox");
  auto m = fx.message({.account = "a", .thread = "t1", .mailboxes = {inbox}});
  fx.message({.account = "b", .thread = "t2", .mailboxes = {other}});
  fx.body(m, "hello", 5, 1);
  fx.attachment(m, "f.pdf");
  fx.thread_state("t1", "a", true);
  fx.kv("followup:t1", "{}");
  // The full-text row uses the message's id as its rowid; that number is the only link between the
  // two.
  fx.exec("INSERT INTO messages_fts (rowid, subject) VALUES (" + std::to_string(m) + ", 'hello');"
          "INSERT INTO ops (id, account_id, kind, thread_ids_json, not_before_ms, created_at_ms) VALUES ('o','a','done','[]',0,0);"
          "INSERT INTO outbox (id, account_id, mime, not_before_ms, created_at_ms) VALUES ('x','a',x'00',0,0);"
          "INSERT INTO drafts (id, account_id, json, updated_at_ms) VALUES ('d','a','{}',0);");
  fx.exec("DELETE FROM accounts WHERE id = 'a'");
  // Tables counted without an account filter hold rows of account a alone here, so zero is the
  // right answer for them as well.
  for (const char* q : {"SELECT count(*) FROM mailboxes WHERE account_id = 'a'",
                        "SELECT count(*) FROM messages WHERE account_id = 'a'",
                        "SELECT count(*) FROM message_mailboxes WHERE mailbox_id = 'a|INBOX'",
                        "SELECT count(*) FROM attachments", "SELECT count(*) FROM bodies",
                        "SELECT count(*) FROM threads", "SELECT count(*) FROM ops", "SELECT count(*) FROM outbox",
                        "SELECT count(*) FROM drafts", "SELECT count(*) FROM thread_views WHERE account_id = 'a'"}) {
    EXPECT_EQ(fx.scalar(q), 0) << q;
  }
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM message_mailboxes"), 1) << "account b keeps its membership";
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM kv"), 1);
  EXPECT_EQ(fx.scalar("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'hello'"), 1);
}

TEST(MailStore, reader_sees_only_committed_changes) {
  MailFixture fx;
  auto& store = fx.store();
  {
    auto w = store.write();
    // The transaction is left open on purpose, so the row exists for the writer but is not yet
    // committed.
    ASSERT_TRUE(w->exec("BEGIN; INSERT INTO kv (key, value) VALUES ('k', 'v');"));
    {
      // A reader is taken while the writer is still held, so the two must not wait for each other.
      // It sees the last committed state, without the new row.
      auto r = store.read();
      EXPECT_EQ(r->query_int64("SELECT count(*) FROM kv").value(), 0);
    }
    ASSERT_TRUE(w->exec("COMMIT"));
  }
  EXPECT_EQ(kv_get(store, "k").value(), "v");
  auto r = store.read();
  // The read connection refuses writes by itself, so a change sent through it fails with an error
  // and is not applied.
  auto bad = r->exec("INSERT INTO kv (key, value) VALUES ('x', 'y')");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "attempt to write a readonly database");
}

TEST(MailStore, user_mail_dir_accepts_only_plain_ids) {
  // Letters, digits, hyphen and underscore are shown to pass. Dot and slash are refused, so an id
  // cannot lead out of the mail folder, and so are the empty id, a space and a letter outside
  // ASCII.
  struct Case {
    std::string id;
    bool ok;
    std::string shown;  // the id as the error names it
  } cases[] = {{"abc-DEF_09", true, ""},
               {"", false, R"("")"},
               {"../x", false, R"("../x")"},
               {"a b", false, R"("a b")"},
               {"a.b", false, R"("a.b")"},
               {"ü", false, "\"ü\""},
               {"a\"b\\c", false, R"("a\"b\\c")"},
               {"a\nb\x01", false, R"("a\nb\u{1}")"}};
  for (const auto& c : cases) {
    auto r = user_mail_dir("/root", c.id);
    EXPECT_EQ(r.has_value(), c.ok) << c.id;
    if (c.ok) EXPECT_EQ(*r, std::filesystem::path("/root/mail") / c.id);
    if (!c.ok) EXPECT_EQ(r.error().text(), "mail store: bad user id " + c.shown);
  }
}

}  // namespace
}  // namespace tevra
