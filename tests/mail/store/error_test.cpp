// A write refused for lack of room is told from every other failure, on errors the engine and the
// system really give, also once the error has become text on its way to the account.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "mail/store/error.h"
#include "mail/store/sqlite/sqlite.h"
#include "support/temp_dir.h"

namespace tevra {
namespace {

using sqlite::Connection;
using sqlite::OpenMode;

// The system's answer to a write of a few bytes into `path`.
MailStoreError failed_write(const char* path, const char* name) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  const int opened = errno;
  if (fd < 0) return mail_error_errno(opened, name);
  const bool wrote = ::write(fd, "abc", 3) == 3;
  const int written = errno;
  ::close(fd);
  return wrote ? MailStoreError{} : mail_error_errno(written, name);
}

TEST(MailStoreError, a_write_refused_for_lack_of_room_is_told_from_other_failures) {
  test::TempDir dir;
  auto conn = Connection::open(dir / "t.db", OpenMode::ReadWrite).value();
  ASSERT_TRUE(conn.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v BLOB UNIQUE); INSERT INTO t VALUES ('a')"));
  // The engine's own ceiling answers exactly as a full disk does.
  ASSERT_TRUE(conn.exec("PRAGMA max_page_count = " + std::to_string(conn.query_int64("PRAGMA page_count").value())));
  auto full = conn.exec("INSERT INTO t VALUES (randomblob(100000))");
  ASSERT_FALSE(full);
  auto twice = conn.exec("INSERT INTO t VALUES ('a')");
  ASSERT_FALSE(twice);

  struct Case {
    const char* what;
    MailStoreError error;
    bool no_room;
  };
  const Case cases[] = {
      {"the engine's full database", MailStoreError(full.error()), true},
      {"a write into a full device", failed_write("/dev/full", "blob.tmp"), true},
      {"a broken constraint", MailStoreError(twice.error()), false},
      {"a file that isn't there", failed_write((dir.path() / "gone" / "x").c_str(), "x"), false},
      {"a message of the program", mail_error_msg("bad user id \"x\""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_disk_full(c.error), c.no_room) << c.error.text();
    EXPECT_EQ(is_disk_full_text(c.error.text()), c.no_room);
    // As a failed run carries it to the account task.
    EXPECT_EQ(is_disk_full_text("Connect(\"" + c.error.text() + "\")"), c.no_room);
  }
  // A server that says the same of its own quota is no full disk here.
  EXPECT_FALSE(is_disk_full_text("imap: NO [OVERQUOTA] Disk quota exceeded"));
  EXPECT_EQ(cases[1].error.text(), "mail store io: No space left on device: blob.tmp");
  EXPECT_EQ(cases[1].error.system_errno, ENOSPC);
}

}  // namespace
}  // namespace tevra
