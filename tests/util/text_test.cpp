// Lossy UTF-8: what outside bytes (a program's output, a file path, an attachment name) become as text.
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tevra {
namespace {

TEST(Utf8Lossy, replaces_each_ill_formed_sequence_and_keeps_the_rest) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xA7", "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\xA7"},
      {"caf\xE9 ok", "caf" + r + " ok"},         // Latin-1 read as UTF-8
      {"a\x80z", "a" + r + "z"},                   // a lone continuation byte
      {"a\xE6\x97", "a" + r},                      // a sequence cut short at the end: one replacement
      {"\xE6\x97z", r + "z"},                      // cut short before an ASCII byte, which is kept
      {"\xC0\xAF", r + r},                         // an overlong form: neither byte can start a sequence
      {"\xED\xA0\x80", r + r + r},                 // a UTF-16 surrogate written as UTF-8
      {"\xF4\x90\x80\x80", r + r + r + r},         // past U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is well-formed; callers that refuse it check
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
  }
}

}  // namespace
}  // namespace tevra
