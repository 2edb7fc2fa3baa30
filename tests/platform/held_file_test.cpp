#include "platform/held_file.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tevra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The page names a file by path; only files inside the data folder may leave through a save.
TEST(HeldFile, OnlyRegularFilesInsideTheDataFolder) {
  TempDir dir;
  const fs::path root = dir / "data";
  test::write_file(root / "acc" / "files" / "abc", "attachment bytes");
  test::write_file(dir / "secret.txt", "not the program's");
  fs::create_directories(root / "acc" / "folder");
  fs::create_symlink(dir / "secret.txt", root / "acc" / "link-out");

  struct Case {
    const char* name;
    fs::path path;
    bool held;
  };
  const Case cases[] = {
      {"a fetched attachment", root / "acc" / "files" / "abc", true},
      {"the same through ..", root / "acc" / "folder" / ".." / "files" / "abc", true},
      {"outside the folder", dir / "secret.txt", false},
      {"escaping with ..", root / ".." / "secret.txt", false},
      {"a link pointing out", root / "acc" / "link-out", false},
      {"a folder", root / "acc" / "folder", false},
      {"the data folder itself", root, false},
      {"missing", root / "acc" / "files" / "nope", false},
      {"relative", fs::path("acc/files/abc"), false},
  };
  for (const auto& c : cases) {
    auto r = held_file(root, c.path);
    EXPECT_EQ(r.has_value(), c.held) << c.name << ": " << (r ? r->string() : r.error());
  }
}

TEST(HeldFile, CopyReplacesTheChosenFileByteForByte) {
  TempDir dir;
  std::string bytes = "PDF";
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  test::write_file(dir / "held", bytes);
  test::write_file(dir / "out" / "report.pdf", "older and longer content that must not survive");
  ASSERT_TRUE(copy_held_file(dir / "held", dir / "out" / "report.pdf"));
  EXPECT_EQ(test::read_file(dir / "out" / "report.pdf"), bytes);
  auto missing_folder = copy_held_file(dir / "held", dir / "no" / "such" / "x");
  ASSERT_FALSE(missing_folder);
  EXPECT_TRUE(missing_folder.error().starts_with("save_failed: "));
}

}  // namespace
}  // namespace tevra
