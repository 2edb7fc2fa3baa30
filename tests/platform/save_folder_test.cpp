#include "platform/save_folder.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tevra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The page proposes only a file name; the dialog must open somewhere the user keeps files.
TEST(SaveFolder, OpensWhereTheUserKeepsFiles) {
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path fetched = home / "Fetched";
  const fs::path last = home / "Reports";
  for (const auto& p : {fetched, last, home / "Downloads"}) fs::create_directories(p);
  const fs::path bare_home = dir / "bare";
  fs::create_directories(bare_home);

  struct Case {
    const char* name;
    std::optional<fs::path> default_path;
    SaveFolders folders;
    fs::path folder;
    std::string proposed;
  };
  const Case cases[] = {
      {"the XDG download folder", fs::path("q3.pdf"), {std::nullopt, fetched, home}, fetched, "q3.pdf"},
      {"the last folder used comes first", fs::path("q3.pdf"), {last, fetched, home}, last, "q3.pdf"},
      {"a last folder since removed", fs::path("q3.pdf"), {home / "gone", fetched, home}, fetched, "q3.pdf"},
      {"no XDG folder: Downloads in home", fs::path("q3.pdf"), {std::nullopt, std::nullopt, home}, home / "Downloads",
       "q3.pdf"},
      {"no Downloads at all: home", fs::path("a.bin"), {std::nullopt, std::nullopt, bare_home}, bare_home, "a.bin"},
      {"an XDG folder that doesn't exist", fs::path("a.bin"), {std::nullopt, dir / "nowhere", bare_home}, bare_home,
       "a.bin"},
      {"a full path names its own folder", last / "x.txt", {std::nullopt, fetched, home}, last, "x.txt"},
      {"a folder of its own", fetched, {last, std::nullopt, home}, fetched, ""},
      {"no name", std::nullopt, {std::nullopt, fetched, home}, fetched, ""},
      {"a relative folder path is only a name", fs::path("sub/x.txt"), {std::nullopt, fetched, home}, fetched, "x.txt"},
      {"nothing exists", fs::path("a.bin"), {std::nullopt, std::nullopt, dir / "none"}, fs::path(), "a.bin"},
  };
  for (const auto& c : cases) {
    const SaveStart start = save_dialog_start(c.default_path, c.folders);
    EXPECT_EQ(start.folder, c.folder) << c.name;
    EXPECT_EQ(start.name, c.proposed) << c.name;
  }
}

TEST(SaveFolder, AScriptedNameLandsInTheOpenedFolder) {
  const SaveStart start{"/home/ada/Fetched", "q3.pdf"};
  EXPECT_EQ(save_answer_path("q3.pdf", start), fs::path("/home/ada/Fetched/q3.pdf"));
  EXPECT_EQ(save_answer_path("/tmp/elsewhere.pdf", start), fs::path("/tmp/elsewhere.pdf"));
  EXPECT_EQ(save_answer_path("sub/q3.pdf", start), fs::path("sub/q3.pdf"));
  EXPECT_EQ(save_answer_path("q3.pdf", SaveStart{}), fs::path("q3.pdf"));
}

}  // namespace
}  // namespace tevra
