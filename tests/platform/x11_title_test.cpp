#include <gtest/gtest.h>

#include "platform/linux/x11_foreground.h"

namespace tevra {
namespace {

TEST(X11Title, cut_to_254_utf16_units_without_splitting_a_pair) {
  const std::string a253(253, 'a');
  const std::string emoji = "\xF0\x9F\x93\x9D";  // U+1F4DD, two UTF-16 units
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"short é title", "short é title"},
      {std::string(254, 'x'), std::string(254, 'x')},
      {std::string(300, 'x'), std::string(254, 'x')},
      {std::string(252, 'a') + emoji + "tail", std::string(252, 'a') + emoji},
      {a253 + emoji, a253 + "\xEF\xBF\xBD"},  // the pair would be split: U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(limit_title_utf16(c.in), c.out) << c.in.size();
}

TEST(X11Foreground, no_display_samples_nothing) {
  EXPECT_EQ(x11_foreground_sample(":65533"), std::nullopt);  // no server there
}

}  // namespace
}  // namespace tevra
