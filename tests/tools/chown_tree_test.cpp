// The test Dovecot's hand-over of its mail tree while Dovecot works in it: files and folders that
// vanish between their listing and their change are passed over, and the rest still changes hands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "peers/dovecot.h"
#include "peers/process.h"
#include "support/temp_dir.h"

namespace tevra {
namespace {

namespace fs = std::filesystem;

TEST(ChownTree, entries_gone_since_their_listing_are_no_fault) {
  test::TempDir dir;
  const fs::path box = dir.path() / "Maildir";
  const std::set<std::string> vanishing = {"moved", "removed-folder"};
  const std::set<std::string> kept = {"a", "b", "c", "d"};
  for (const char* sub : {"new", "cur", "removed-folder"}) fs::create_directories(box / sub);
  for (const std::string& name : kept) ASSERT_TRUE(peers::write_file(box / "new" / name, "x"));
  ASSERT_TRUE(peers::write_file(box / "new" / "moved", "x"));
  ASSERT_TRUE(peers::write_file(box / "removed-folder" / "inside", "x"));
  ASSERT_TRUE(peers::write_file(box / "cur" / "z", "x"));

  // As root the tree goes to nobody, as the mail processes run; otherwise to the test's own user.
  const bool root = ::geteuid() == 0;
  const int uid = root ? 65534 : static_cast<int>(::getuid());
  const int gid = root ? 65534 : static_cast<int>(::getgid());
  auto given = peers::chown_tree(box, uid, gid, [&](const fs::path& entry) {
    // Dovecot moves a new message to cur/, or drops a folder, just after the listing saw it.
    if (vanishing.contains(entry.filename().string())) fs::remove_all(entry);
  });
  ASSERT_TRUE(given) << given.error();
  std::set<std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(box)) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    EXPECT_EQ(static_cast<int>(st.st_uid), uid) << entry.path();
    EXPECT_EQ(static_cast<int>(st.st_gid), gid) << entry.path();
    seen.insert(entry.path().filename().string());
  }
  EXPECT_EQ(seen, (std::set<std::string>{"new", "cur", "a", "b", "c", "d", "z"}));
}

}  // namespace
}  // namespace tevra
