/*
 * Checks that generated ids are distinct, well-formed UUIDs, and pins down which texts count as a
 * UUID or as an id of acceptable length.
 */
#include "util/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace tevra {
namespace {

TEST(Ids, new_id_is_a_version_4_uuid_and_fresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_id();
    ASSERT_TRUE(is_uuid(id)) << id;
    EXPECT_EQ(id[14], '4');
    // Index 19 opens the fourth group, whose first digit carries the variant.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(Ids, uuid_text_rule) {
  EXPECT_TRUE(is_uuid("123e4567-E89B-12d3-a456-426614174000"));
  // Besides the empty text: no hyphens, one digit short, one digit long, an underscore as
  // separator, a non-hex letter.
  for (const char* bad : {"", "123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400",
                          "123e4567-e89b-12d3-a456-4266141740000", "123e4567-e89b-12d3-a456_426614174000",
                          "g23e4567-e89b-12d3-a456-426614174000"}) {
    EXPECT_FALSE(is_uuid(bad)) << bad;
  }
}

TEST(Ids, shared_id_length_rule) {
  EXPECT_FALSE(check_id_len("").has_value());
  EXPECT_EQ(check_id_len("").error(), "invalid_id");
  EXPECT_TRUE(check_id_len(std::string(512, 'a')).has_value());
  EXPECT_FALSE(check_id_len(std::string(513, 'a')).has_value());
}

}  // namespace
}  // namespace tevra
