#include "shared/install_id.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "util/ids.h"

namespace tevra {
namespace {

TEST(InstallId, a_valid_stored_id_is_kept_and_a_damaged_one_replaced) {
  struct Case {
    const char* stored;  // nullptr: no file
    const char* kept;    // nullptr: a fresh UUID replaces it
  };
  const Case cases[] = {
      {nullptr, nullptr},
      {"abc-DEF-123\n", "abc-DEF-123"},
      {"1234567", nullptr},                         // too short
      {"has space inside", nullptr},                // not [A-Za-z0-9-]
      {"../../etc/passwd", nullptr},
      {"0123456789012345678901234567890123456789012345678901234567890123", "0123456789012345678901234567890123456789012345678901234567890123"},
      {"01234567890123456789012345678901234567890123456789012345678901234", nullptr},  // 65 bytes
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    if (c.stored) test::write_file(dir / "install-id", c.stored);
    auto id = load_or_create_install_id(dir.path());
    ASSERT_TRUE(id) << id.error();
    if (c.kept) {
      EXPECT_EQ(*id, c.kept);
    } else {
      EXPECT_TRUE(is_uuid(*id)) << *id;
      EXPECT_EQ(test::read_file(dir / "install-id"), *id);
      EXPECT_EQ(*load_or_create_install_id(dir.path()), *id);
    }
  }
}

}  // namespace
}  // namespace tevra
