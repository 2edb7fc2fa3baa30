/*
 * Tests the key-value store through its own calls on real SQLite files in a temporary directory.
 * Much of what matters is what stays on disk, so helpers look at the files from outside: which
 * tables exist, which files were moved aside under a .corrupt. name, and which rows survived
 * there. A read answers in two layers, an error or else an optional value, so a double dereference
 * takes the value while has_value on the inner layer tells an absent key from a failed read. The
 * recovery tests also capture standard error, where open_kv_store reports that it replaces a file.
 */
#include "kv_store/kv_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>

#include "support/temp_dir.h"

namespace tevra {
namespace {

using test::TempDir;

// Lists the tables in the order they were created, which rowid follows in a fresh file, so the
// caller can compare them with kKvTables index by index. The file is opened read-only, so looking
// at it cannot create or change it.
std::vector<std::string> sqlite_tables(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY rowid", -1, &st, nullptr);
  std::vector<std::string> out;
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  // The statement goes first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// Finds what a recovery left behind by the .corrupt. in the name. A log moved along with its
// database matches too, so callers that count databases must filter the -wal and -shm names out.
// The order of the result is unspecified.
std::vector<std::filesystem::path> corrupt_copies(const TempDir& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().find(".corrupt.") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

TEST(KvStore, a_fresh_store_has_its_26_tables_and_reopens_quietly) {
  TempDir dir;
  const auto path = dir / "tevra_desktop.sqlite";
  {
    // The inner block closes this store before the file is read and opened again; a store still
    // open would make the second open fail.
    auto store = open_kv_store(path);
    ASSERT_TRUE(store) << store.error();
  }
  auto tables = sqlite_tables(path);
  ASSERT_EQ(tables.size(), kKvTables.size());
  for (size_t i = 0; i < kKvTables.size(); ++i) EXPECT_EQ(tables[i], "kv_" + std::string(kKvTables[i]));
  testing::internal::CaptureStderr();
  auto again = open_kv_store(path);
  EXPECT_TRUE(again);
  // A quiet reopen shows that existing tables are accepted as they are and not taken for a failed
  // schema.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(corrupt_copies(dir).empty());
}

TEST(KvStore, values_round_trip_and_absent_keys_read_as_none) {
  TempDir dir;
  auto store = *open_kv_store(dir / "s.sqlite");
  ASSERT_TRUE(kv_store_write_json(*store, "tt_entries", "a", Json{{"id", "a"}, {"n", 1}}));
  EXPECT_EQ(**kv_store_read_json(*store, "tt_entries", "a"), (Json{{"id", "a"}, {"n", 1}}));
  // A second write under the same key replaces the value, even with one of another JSON type.
  ASSERT_TRUE(kv_store_write_json(*store, "tt_entries", "a", Json(2)));
  EXPECT_EQ(**kv_store_read_json(*store, "tt_entries", "a"), Json(2));
  ASSERT_TRUE(kv_store_remove_key(*store, "tt_entries", "a"));
  EXPECT_FALSE(kv_store_read_json(*store, "tt_entries", "a")->has_value());
  // Removing a key that was never stored succeeds, so a caller need not check for it first.
  EXPECT_TRUE(kv_store_remove_key(*store, "tt_entries", "never-there"));
  // A table that does not exist is an error for a read, not an absent value.
  EXPECT_FALSE(kv_store_read_json(*store, "no_such_table", "a"));
}

// One colon joins the two parts into a key of notes_meta, so auth and session-cache give
// auth:session-cache. As nothing is escaped, "a:" with "b" and "a" with ":b" both give a::b and
// reach the same row, which is why removing it through one pair makes it absent through the other.
TEST(KvStore, local_store_keys_join_namespace_and_key_without_escaping) {
  TempDir dir;
  auto store = *open_kv_store(dir / "s.sqlite");
  ASSERT_TRUE(kv_store_write_json(*store, "notes_meta", "auth:session-cache", Json("x")));
  EXPECT_EQ(**read_local_store_value(*store, "auth", "session-cache"), Json("x"));
  ASSERT_TRUE(kv_store_write_json(*store, "notes_meta", "a::b", Json(1)));
  EXPECT_EQ(**read_local_store_value(*store, "a:", "b"), Json(1));
  EXPECT_EQ(**read_local_store_value(*store, "a", ":b"), Json(1));
  ASSERT_TRUE(remove_local_store_value(*store, "a", ":b"));
  EXPECT_FALSE(read_local_store_value(*store, "a:", "b")->has_value());
}

TEST(KvStore, a_file_that_is_not_a_store_is_moved_aside_and_replaced) {
  TempDir dir;
  const auto path = dir / "tevra_desktop.sqlite";
  test::write_file(path, std::string(4096, 'x'));
  testing::internal::CaptureStderr();
  auto store = open_kv_store(path);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store) << store.error();
  auto copies = corrupt_copies(dir);
  ASSERT_EQ(copies.size(), 1u);
  const std::string name = copies[0].filename().string();
  // The last 14 characters vary from run to run, so they are cut off and only the fixed stem is
  // compared.
  EXPECT_EQ(name.substr(0, name.size() - 14), "tevra_desktop.sqlite.corrupt.");
  // The file is moved, not rewritten: its bytes must be the same under the new name.
  EXPECT_EQ(test::read_file(copies[0]), std::string(4096, 'x'));
  // One line, naming the failed step without the engine's error beneath it.
  EXPECT_EQ(err, "[kv_store] Failed to open " + path.string() + " (failed to open database). Moving to " +
                     copies[0].string() + " and recreating a fresh DB.\n");
  EXPECT_TRUE(kv_store_write_json(**store, "notes_meta", "k", Json(1)));
}

// Opens `path` as the store would find it after another program version: an
// index where the store wants a table, and a committed row that is still in
// the write-ahead log because the connection that wrote it stays open.
sqlite3* store_with_clashing_index(const std::filesystem::path& path, const std::string& row = "kept") {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // SQLite keeps tables and indexes in one set of names, so with an index called kv_tt_focus the
  // store cannot create its table of that name. The row is pasted into the SQL and must hold no
  // single quote.
  const std::string sql =
      "PRAGMA journal_mode=WAL; CREATE TABLE other (v TEXT); CREATE INDEX kv_tt_focus ON other (v);"
      "INSERT INTO other VALUES ('" + row + "');";
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  // The caller owns the handle and decides how long the log lives: closing the last connection
  // would write the log into the main file and delete it.
  return db;
}

// Reads the rows of the table `other`, or gives an empty list when the file does not open or has
// no such table, which is how a fresh store proves to hold nothing of the old one. Write access
// lets SQLite recover a log lying beside a copy, and without the create flag a missing file stays
// missing.
std::vector<std::string> other_rows(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT v FROM other", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
  }
  // Called after a failed open too, since SQLite normally hands out a handle even then and it has
  // to be released.
  sqlite3_close(db);
  return out;
}

TEST(KvStore, a_store_whose_tables_cannot_be_made_moves_aside_with_its_log) {
  TempDir dir;
  const auto path = dir / "tevra_desktop.sqlite";
  sqlite3* writer = store_with_clashing_index(path);
  ASSERT_TRUE(std::filesystem::exists(path.string() + "-wal"));
  testing::internal::CaptureStderr();
  auto store = open_kv_store(path);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(store) << store.error() << "\n" << err;
  EXPECT_NE(err.find("[kv_store] Schema init failed for " + path.string()), std::string::npos) << err;
  // The fresh store is whole: its tables, nothing of the old file.
  ASSERT_TRUE(kv_store_write_json(**store, "tt_focus", "f", Json(1)));
  EXPECT_EQ(**kv_store_read_json(**store, "tt_focus", "f"), Json(1));
  EXPECT_TRUE(other_rows(path).empty());
  // Closes the fresh store while its Result lives on, so both connections are gone before the
  // backups are read.
  store->reset();
  sqlite3_close(writer);
  // The backup holds the committed row.
  std::vector<std::filesystem::path> backups;
  for (const auto& copy : corrupt_copies(dir)) {
    const std::string name = copy.filename().string();
    // Log files moved with the database also carry .corrupt. in their names; counting them would
    // break the check for exactly one backup.
    if (!name.ends_with("-wal") && !name.ends_with("-shm")) backups.push_back(copy);
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(other_rows(backups[0]), std::vector<std::string>{"kept"});
}

// Recoveries without the open's retries follow each other within a second.
TEST(KvStore, recoveries_in_one_second_keep_every_backup) {
  TempDir dir;
  const auto path = dir / "tevra_desktop.sqlite";
  const std::vector<std::string> rows = {"first", "second", "third"};
  testing::internal::CaptureStderr();
  for (const auto& row : rows) {
    // Each round has to start without a file, because the store left by the round before already
    // has a kv_tt_focus table and the clashing index could not be made.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
    // Closing at once puts the row into the main file and leaves no other connection in the way of
    // the open.
    sqlite3_close(store_with_clashing_index(path, row));
    auto store = open_kv_store(path);
    ASSERT_TRUE(store) << store.error();
  }
  (void)testing::internal::GetCapturedStderr();
  std::vector<std::string> kept;
  for (const auto& copy : corrupt_copies(dir)) {
    const std::string name = copy.filename().string();
    if (name.ends_with("-wal") || name.ends_with("-shm")) continue;
    for (auto& r : other_rows(copy)) kept.push_back(r);
  }
  // The rows show whether a later recovery overwrote an earlier backup: three must survive, each
  // from its own file. They are sorted because directory order is unspecified.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(KvStore, a_store_held_by_another_instance_is_not_moved_aside) {
  TempDir dir;
  const auto path = dir / "tevra_desktop.sqlite";
  auto first = open_kv_store(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(kv_store_write_json(**first, "notes_meta", "k", Json("kept")));
  // The first store is still open here. Treating the refusal as a broken file would move live data
  // away from its owner, so the second open has to fail, leave no copy and let the first go on
  // reading its row.
  auto second = open_kv_store(path);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("another running instance"), std::string::npos);
  EXPECT_TRUE(corrupt_copies(dir).empty());
  EXPECT_EQ(**kv_store_read_json(**first, "notes_meta", "k"), Json("kept"));
}

TEST(KvStore, writes_fail_on_a_poisoned_lock_and_reads_still_work) {
  TempDir dir;
  auto store = *open_kv_store(dir / "s.sqlite");
  ASSERT_TRUE(kv_store_write_json(*store, "tags", "t", Json(1)));
  store->poison_write_lock_for_test();
  EXPECT_EQ(kv_store_write_json(*store, "tags", "t", Json(2)).error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(kv_store_remove_key(*store, "tags", "t").error(), "poisoned lock: another task failed inside");
  // The value is still 1, so neither the refused write nor the refused removal touched it.
  EXPECT_EQ(**kv_store_read_json(*store, "tags", "t"), Json(1));
}

TEST(KvStore, legacy_mail_tables_are_dropped_once) {
  TempDir dir;
  auto store = *open_kv_store(dir / "s.sqlite");
  // The answer is the number of tables dropped: 0 on a fresh store, 2 once the writes below have
  // brought two of them into being, and 0 again when they are gone.
  EXPECT_EQ(*drop_legacy_mail_tables(*store), 0);
  ASSERT_TRUE(kv_store_write_json(*store, "email_bodies", "x", Json(1)));
  ASSERT_TRUE(kv_store_write_json(*store, "email_ui_state", "x", Json(1)));
  EXPECT_EQ(*drop_legacy_mail_tables(*store), 2);
  EXPECT_EQ(*drop_legacy_mail_tables(*store), 0);
}

TEST(KvStore, stored_text_that_is_not_json_is_a_read_error_and_stays) {
  TempDir dir;
  const auto path = dir / "s.sqlite";
  auto store = *open_kv_store(path);
  ASSERT_TRUE(kv_store_write_json(*store, "tags", "t", Json(1)));
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // Waits up to two seconds for a lock the open store may hold. Failing at once would leave the
  // valid value in place, and the read below would then succeed.
  sqlite3_busy_timeout(db, 2000);
  sqlite3_exec(db, "UPDATE kv_tags SET value = '{broken' WHERE key = 't'", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_FALSE(kv_store_read_json(*store, "tags", "t"));
}

TEST(KvStore, access_levels_are_exact_lower_case_words) {
  EXPECT_EQ(parse_access_level("view"), AccessLevel::View);
  EXPECT_EQ(parse_access_level("edit"), AccessLevel::Edit);
  EXPECT_EQ(parse_access_level("admin"), AccessLevel::Admin);
  // Whatever is not one of the three exact words gives None, so a misspelt or empty level grants
  // nothing.
  for (auto t : {"none", "Admin", "VIEW", "", "owner"}) EXPECT_EQ(parse_access_level(t), AccessLevel::None) << t;
}

}  // namespace
}  // namespace tevra
