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
      // Direction marks would show "invoice" U+202E "fdp.exe" as "invoiceexe.pdf".
      {"invoice\xe2\x80\xae" "fdp.exe", "invoicefdp.exe"},
      // LRM RLM LRE RLE PDF LRO, then LRI RLI FSI PDI ALM
      {"a\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad" "b.txt", "ab.txt"},
      {"a\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9\xd8\x9c" "b.txt", "ab.txt"},
      {"\xe2\x80\xae.bashrc", "bashrc"},  // a mark in front does not shield the leading dot
      {"\xe2\x80\xae\xe2\x81\xa9", "attachment.pdf"},
      {"\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb.txt", "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb.txt"},  // a joiner stays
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
