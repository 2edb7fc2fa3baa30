#include <gtest/gtest.h>

#include "mail/store/text.h"

namespace tevra {
namespace {

// Invalid bytes count as one character each and are never split or lost.
TEST(StoreText, cuts_and_folds_respect_character_boundaries) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string cut;
  } cases[] = {
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
      {"\xFF\xFE\xFDz", 2, "\xFF\xFE"},
      {"\xC3", 5, "\xC3"},
      {"ab", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::cut_chars(c.in, c.n), c.cut);

  EXPECT_EQ(text::fold_white_space("\u00a0 a\t\n b\u2003\xFF  c \r"), "a b \xFF c");
  EXPECT_EQ(text::trim("\u3000\xFF x \u2029"), "\xFF x");
  EXPECT_EQ(text::word_count(" one\u00a0two\xFFthree  "), 2u);
  EXPECT_EQ(text::to_lower("ÀÉ İ Σ"), "àé i̇ σ");
}

}  // namespace
}  // namespace tevra
