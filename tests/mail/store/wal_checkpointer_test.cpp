// The write-ahead log of "mail.db": copied back by a connection of its own,
// never by the writer in its commits, bounded while a writer never pauses,
// emptied when the store is idle, and nothing committed is lost on the way.
#include <gtest/gtest.h>

#include <thread>

#include "mail/store/mail_store.h"
#include "mail/store/store_services.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::MailTestDir;

std::uintmax_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

std::filesystem::path wal_of(const std::filesystem::path& db) { return db.string() + "-wal"; }

// What a fresh connection finds: the row count and the integrity check.
std::pair<std::int64_t, std::string> check_file(const std::filesystem::path& db, const std::string& count_sql) {
  auto c = sqlite::Connection::open(db, sqlite::OpenMode::ReadOnly).value();
  const std::int64_t n = c.query_int64(count_sql).value();
  auto st = c.prepare("PRAGMA integrity_check").value();
  EXPECT_TRUE(st.step().value());
  return {n, st.text(0)};
}

// A store's file, closed once its schema is written, with a writer of the
// test's own and a checkpointer of small lengths, so a test sees rounds after
// a few pages. The checkpointer goes before the writer.
struct OwnWriter {
  MailTestDir dir;
  std::filesystem::path db = dir.path() / "mail.db";
  Guarded<sqlite::Connection> writer{open_closed_store(dir.path())};
  std::unique_ptr<WalCheckpointer> checkpointer;

  static sqlite::Connection open_closed_store(const std::filesystem::path& folder) {
    open_mail_store(folder).value().reset();
    return sqlite::Connection::open(folder / "mail.db", sqlite::OpenMode::ReadWrite, 4).value();
  }
  void start(CheckpointSettings settings) {
    ASSERT_TRUE(apply_mail_db_pragmas(*writer.lock_ignoring_poison()));
    auto started = WalCheckpointer::start(db, writer, settings);
    ASSERT_TRUE(started) << started.error().text();
    checkpointer = std::move(*started);
  }
};

bool put(sqlite::Connection& conn, const std::string& key, const std::string& value) {
  auto st = conn.cached("INSERT INTO kv (key, value) VALUES (?1, ?2)");
  return st && st->bind(1, key).bind(2, value).run().has_value();
}

TEST(MailStoreLog, idle_store_has_its_log_emptied_and_keeps_its_rows) {
  MailTestDir dir;
  auto store = open_mail_store(dir.path()).value();
  const auto db = dir.path() / "mail.db";
  ASSERT_TRUE(store_checkpointer(*store));
  // The writer's own copy-back is off: its commits only append to the log.
  EXPECT_EQ(store->write()->query_int64("PRAGMA wal_autocheckpoint").value(), 0);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(put(*store->write(), "k" + std::to_string(i), std::string(3000, 'v')));
  EXPECT_GT(size_of(wal_of(db)), 0u);
  // Idle for a second, the log is copied back and emptied; waited for at most 30 s.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (size_of(wal_of(db)) != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(size_of(wal_of(db)), 0u);
  EXPECT_GT(size_of(db), 50u * 3000u) << "the rows are in the database file itself";
  EXPECT_EQ(check_file(db, "SELECT count(*) FROM kv"), std::make_pair(std::int64_t{50}, std::string("ok")));
  EXPECT_EQ(store_checkpointer(*store)->writer_copies(), 0u);
}

TEST(MailStoreLog, log_is_emptied_when_the_last_commit_starts_a_round) {
  OwnWriter own;
  ASSERT_NO_FATAL_FAILURE(
      own.start({.start_pages = 64, .reset_pages = 1 << 20, .writer_pages = 1 << 21, .idle = 100ms}));
  // One commit long enough to start a round by itself, and nothing after it.
  ASSERT_TRUE(put(*own.writer.lock_ignoring_poison(), "big", std::string(512 * 1024, 'x')));
  // The round the commit started, then the idle one that empties the file.
  auto emptied = [&] { return size_of(wal_of(own.db)) == 0 && own.checkpointer->rounds() >= 2; };
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!emptied() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(emptied()) << "the log file kept its length with the store idle: " << size_of(wal_of(own.db))
                         << " bytes";
  own.checkpointer.reset();
  EXPECT_EQ(check_file(own.db, "SELECT count(*) FROM kv"), std::make_pair(std::int64_t{1}, std::string("ok")));
}

TEST(MailStoreLog, log_stays_bounded_while_the_writer_never_pauses) {
  // Small lengths, so the test writes many times the bound in a few seconds.
  // This writer is far faster than a sync's, so the thread alone may fall
  // behind it: then the writer's own copy-back holds the bound.
  OwnWriter own;
  ASSERT_NO_FATAL_FAILURE(own.start({.start_pages = 256, .reset_pages = 1024, .writer_pages = 2048, .idle = 1h}));

  // About 64 MiB through the log, in 16 KiB transactions back to back.
  constexpr int kTransactions = 4096;
  const std::string value(16 * 1024, 'x');
  std::uintmax_t largest = 0;
  for (int i = 0; i < kTransactions; ++i) {
    ASSERT_TRUE(put(*own.writer.lock_ignoring_poison(), "k" + std::to_string(i), value));
    largest = std::max(largest, size_of(wal_of(own.db)));
  }
  // The writer's own copy-back starts at 8 MiB, once a copy of the thread's
  // under way has ended: the log is reused rather than kept, so it stays far
  // below the 64 MiB that went through it, however slow a busy machine makes
  // the thread's rounds.
  EXPECT_LE(largest, 32u << 20) << "largest log " << largest;
  EXPECT_GT(own.checkpointer->rounds(), 0u);
  own.checkpointer.reset();
  EXPECT_EQ(check_file(own.db, "SELECT count(*) FROM kv"),
            std::make_pair(std::int64_t{kTransactions}, std::string("ok")));
}

TEST(MailStoreLog, a_short_log_is_copied_back_without_waiting_for_the_writer) {
  OwnWriter own;
  // Rounds start after a few pages; the log is never long enough to be started over.
  ASSERT_NO_FATAL_FAILURE(own.start({.start_pages = 64, .reset_pages = 1 << 20, .writer_pages = 1 << 21, .idle = 1h}));
  const std::string value(16 * 1024, 'x');
  {
    // The writer's mutex stays held, as by a sync storing chunk after chunk:
    // the rounds these commits start must finish all the same.
    auto w = own.writer.lock_ignoring_poison();
    const std::uint64_t before = own.checkpointer->rounds();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(put(*w, "k" + std::to_string(i), value));
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (own.checkpointer->rounds() == before && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    EXPECT_GT(own.checkpointer->rounds(), before) << "a round waited for the writer's mutex";
    EXPECT_EQ(own.checkpointer->writer_copies(), 0u);
  }
  own.checkpointer.reset();
  EXPECT_EQ(check_file(own.db, "SELECT count(*) FROM kv"), std::make_pair(std::int64_t{100}, std::string("ok")));
}

}  // namespace
}  // namespace tevra
