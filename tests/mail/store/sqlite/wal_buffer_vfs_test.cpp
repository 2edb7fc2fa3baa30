// The log layer under the mail database gathers a transaction's frames before
// writing them. Another connection, one that knows nothing of the layer, must
// still find every commit whole as soon as COMMIT returns, and a process
// killed at any point must keep every transaction whose COMMIT returned.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "mail/store/sqlite/sqlite.h"
#include "mail/store/sqlite/wal_buffer_vfs.h"
#include "support/mail_fixture.h"

namespace tevra::sqlite {
namespace {

using test::MailTestDir;

// A connection through SQLite's own layer, as a second process would have.
struct PlainConnection {
  sqlite3* db = nullptr;
  explicit PlainConnection(const std::filesystem::path& file) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
  }
  ~PlainConnection() { sqlite3_close_v2(db); }
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
  }
};

// Rows of transaction `txn`: `rows` rows whose bodies are `bytes` long and
// carry the transaction's number, so a torn or stale page shows in the sums.
std::string insert_sql(int txn, int rows, int bytes) {
  return "WITH RECURSIVE s(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM s WHERE value < " +
         std::to_string(rows) + ") INSERT INTO t (txn, body) SELECT " + std::to_string(txn) + ", printf('%0" +
         std::to_string(bytes) + "d', " + std::to_string(txn) + " * 1000000 + value) FROM s";
}

// 1 + 2 + ... + rows when every row of the transaction reads back as written.
std::string body_sum_sql(int txn) {
  return "SELECT coalesce(sum(CAST(body AS INTEGER) - txn * 1000000), 0) FROM t WHERE txn = " + std::to_string(txn);
}
std::string triangle(int rows) { return std::to_string(static_cast<std::int64_t>(rows) * (rows + 1) / 2); }

Connection open_layered(const std::filesystem::path& file, int cache_kib) {
  auto c = Connection::open(file, OpenMode::ReadWrite).value();
  EXPECT_TRUE(c.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0;"
                     "PRAGMA cache_size = -" + std::to_string(cache_kib) + ";"
                     "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, txn INTEGER NOT NULL, body TEXT NOT NULL);"
                     "CREATE INDEX IF NOT EXISTS t_body ON t (body)"));
  return c;
}

TEST(WalBufferVfs, mail_connections_use_the_layer) {
  ASSERT_NE(wal_buffer_vfs(), nullptr);
  MailTestDir dir;
  auto c = Connection::open(dir.path() / "a.db", OpenMode::ReadWrite).value();
  sqlite3_vfs* vfs = nullptr;
  ASSERT_EQ(sqlite3_file_control(c.handle(), "main", SQLITE_FCNTL_VFS_POINTER, &vfs), SQLITE_OK);
  EXPECT_STREQ(vfs->zName, wal_buffer_vfs());
}

TEST(WalBufferVfs, another_connection_finds_each_commit_whole_when_commit_returns) {
  MailTestDir dir;
  const auto file = dir.path() / "a.db";
  // A page cache of 64 KiB makes the large transactions spill pages into the
  // log before their commit and write some of them again in place.
  auto writer = open_layered(file, 64);
  PlainConnection other(file);
  struct Shape {
    int rows, bytes;
  };
  const Shape shapes[] = {
      {1, 10},      // one page, the commit frame alone
      {40, 2000},   // a few dozen pages, well inside what is gathered
      {400, 3000},  // over a megabyte: written out several times before the commit
      {3000, 300},  // spills and rewrites
  };
  std::int64_t rows = 0;
  int txn = 0;
  for (int round = 0; round < 3; ++round)
    for (const Shape& s : shapes) {
      ++txn;
      ASSERT_TRUE(writer.exec("BEGIN; " + insert_sql(txn, s.rows, s.bytes) + "; COMMIT"));
      rows += s.rows;
      EXPECT_EQ(other.text("SELECT count(*) FROM t"), std::to_string(rows)) << "transaction " << txn;
      EXPECT_EQ(other.text(body_sum_sql(txn)), triangle(s.rows)) << "transaction " << txn << " reads back as written";
      // Rewriting rows of the same transaction in place, then a rollback the
      // log must not keep.
      ASSERT_TRUE(writer.exec("BEGIN; UPDATE t SET body = body WHERE txn = " + std::to_string(txn) + "; " +
                              insert_sql(-1, s.rows, s.bytes) + "; ROLLBACK"));
      EXPECT_EQ(other.text("SELECT count(*) FROM t WHERE txn = -1"), "0");
    }
  EXPECT_EQ(other.text("PRAGMA integrity_check"), "ok");
  // The log copied back through the plain layer carries the same rows.
  EXPECT_EQ(other.text("PRAGMA wal_checkpoint(TRUNCATE)"), "0");
  EXPECT_EQ(other.text("SELECT count(*) FROM t"), std::to_string(rows));
}

// The child writes transactions until it is killed and reports each one
// whose COMMIT returned; the parent kills it at a random moment.
TEST(WalBufferVfs, a_process_killed_at_any_point_keeps_every_returned_commit) {
  std::random_device seed_source;
  const unsigned seed = seed_source();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int trial = 0; trial < 8; ++trial) {
    MailTestDir dir;
    const auto file = dir.path() / "a.db";
    open_layered(file, 64);  // the schema, before the child starts
    int reports[2];
    ASSERT_EQ(::pipe(reports), 0);
    const unsigned child_seed = static_cast<unsigned>(random());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(reports[0]);
      std::mt19937 r(child_seed);
      auto c = open_layered(file, 64);
      for (int txn = 1;; ++txn) {
        const int rows = std::uniform_int_distribution<int>(1, 400)(r);
        if (!c.exec("BEGIN; " + insert_sql(txn, rows, 300) + "; COMMIT")) ::_exit(2);
        const int report[2] = {txn, rows};
        if (::write(reports[1], report, sizeof report) != sizeof report) ::_exit(3);
      }
    }
    ::close(reports[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 300)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself, status " << status;
    std::map<int, int> committed;
    int report[2];
    while (::read(reports[0], report, sizeof report) == sizeof report) committed[report[0]] = report[1];
    ::close(reports[0]);

    PlainConnection after(file);
    EXPECT_EQ(after.text("PRAGMA integrity_check"), "ok") << "trial " << trial;
    const int last = committed.empty() ? 0 : committed.rbegin()->first;
    const int found = std::stoi(after.text("SELECT coalesce(max(txn), 0) FROM t"));
    // The last transaction may have committed without its report getting out.
    EXPECT_TRUE(found == last || found == last + 1) << "trial " << trial << ": " << last << " reported, " << found
                                                    << " found";
    // Each transaction whole: its row count and the sum of what its bodies say.
    std::map<int, std::pair<std::int64_t, std::int64_t>> found_rows;
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(after.db,
                                 "SELECT txn, count(*), sum(CAST(body AS INTEGER) - txn * 1000000) FROM t GROUP BY txn",
                                 -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW)
      found_rows[sqlite3_column_int(st, 0)] = {sqlite3_column_int64(st, 1), sqlite3_column_int64(st, 2)};
    sqlite3_finalize(st);
    for (const auto& [txn, rows] : committed) {
      const std::pair<std::int64_t, std::int64_t> whole{rows, static_cast<std::int64_t>(rows) * (rows + 1) / 2};
      ASSERT_EQ(found_rows[txn], whole) << "trial " << trial << ", transaction " << txn;
    }
  }
}

}  // namespace
}  // namespace tevra::sqlite
