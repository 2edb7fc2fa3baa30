#include "platform/linux/webkit_painting.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tevra {
namespace {

TEST(WebkitPainting, the_cpu_paints_only_where_no_gpu_render_node_is_found_and_the_user_chose_nothing) {
  test::TempDir dir;
  const auto with_gpu = dir / "with-gpu";
  const auto card_only = dir / "card-only";
  test::write_file(with_gpu / "card0", "");
  test::write_file(with_gpu / "renderD128", "");
  test::write_file(card_only / "card0", "");  // a display controller without a render node
  struct Case {
    std::filesystem::path dri;
    const char* user_choice;
    bool cpu;
  };
  const Case cases[] = {
      {with_gpu, nullptr, false},
      {card_only, nullptr, true},
      {dir / "missing", nullptr, true},
      {dir / "missing", "0", false},
      {card_only, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wants_cpu_painting(c.dri, c.user_choice), c.cpu)
        << c.dri << " " << (c.user_choice ? c.user_choice : "(unset)");
  }
}

}  // namespace
}  // namespace tevra
