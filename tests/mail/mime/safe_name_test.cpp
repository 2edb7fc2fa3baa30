#include <gtest/gtest.h>

#include <string>

#include "mail/mime/safe_name.h"

namespace tevra::mime {
namespace {

TEST(SafeAttachmentName, leaves_a_plain_file_name_and_nothing_that_names_a_path) {
  std::string letters;  // 300 bytes of a two-byte letter
  for (int i = 0; i < 150; ++i) letters += "\xc3\xa9";
  const struct {
    std::string name;
    std::string safe;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87.pdf", "za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87.pdf"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\windows\\win.ini", "win.ini"},
      {"C:\\Users\\a\\evil.exe", "evil.exe"},
      {". . .hidden", "hidden"},
      {"  spaced name.txt  ", "spaced name.txt"},
      {"a\r\nb\tc\x7f\xc2\x85.txt", "abc.txt"},  // C0, DEL and C1 controls
      {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
      {"dir/", "attachment.pdf"},
      {"..", "attachment.pdf"},
      {"../\n/.", "attachment.pdf"},
      {"", "attachment.pdf"},
      // Cut to a file name's 255 bytes at a character boundary, the extension kept.
      {std::string(300, 'a') + ".pdf", std::string(251, 'a') + ".pdf"},
      {letters + ".tar.gz", letters.substr(0, 252) + ".gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_attachment_name(c.name, "attachment.pdf"), c.safe) << c.name;
}

TEST(SafeAttachmentName, a_part_without_a_name_is_called_after_its_type) {
  EXPECT_EQ(default_attachment_name("image/png"), "attachment.png");
  EXPECT_EQ(default_attachment_name("application/octet-stream"), "attachment.octet-stream");
  EXPECT_EQ(default_attachment_name("text"), "attachment.text");
}

}  // namespace
}  // namespace tevra::mime
