#include "mail/store/wal_checkpointer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "mail/store/mail_store.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The writer's own checkpoints are replaced: without the thread copying the
// log back, the database file would stay as small as its schema until close.
TEST(WalCheckpointer, the_log_reaches_the_file_while_the_writer_goes_on_and_stops_cleanly) {
  test::MailTestDir dir;
  const fs::path file = dir.path() / "mail.db";
  auto writer = sqlite::Connection::open(file, sqlite::OpenMode::ReadWrite).value();
  ASSERT_TRUE(writer.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x BLOB)"));
  const auto empty_size = fs::file_size(file);
  {
    auto checkpointer = WalCheckpointer::start(file, writer, 64);
    ASSERT_TRUE(checkpointer) << checkpointer.error().text();
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (zeroblob(16000))"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fs::file_size(file) < empty_size + 64 * 4096 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_GE(fs::file_size(file), empty_size + 64 * 4096);
    // Many commits while the thread may be copying: nothing waits for it.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (zeroblob(4000))"));
  }
  // Stopped and unhooked: the writer commits on its own again.
  ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(writer.query_int64("SELECT COUNT(*) FROM t").value(), 241);
}

TEST(WalCheckpointer, a_store_closes_while_its_checkpointer_runs) {
  test::MailTestDir dir;
  for (int round = 0; round < 3; ++round) {
    auto store = open_mail_store(dir.path() / "mail");
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE((*store)->checkpointer);
    auto w = (*store)->write();
    ASSERT_TRUE(w->exec("INSERT INTO kv (key, value) VALUES ('round" + std::to_string(round) + "', '1')"));
  }
  auto store = open_mail_store(dir.path() / "mail");
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->read()->query_int64("SELECT COUNT(*) FROM kv WHERE key LIKE 'round%'").value(), 3);
}

}  // namespace
}  // namespace tevra
