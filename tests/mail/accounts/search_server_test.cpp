/*
 * Checks how server search input is cleaned, capped and parsed, calling the helpers directly
 * without a server.
 */
#include <gtest/gtest.h>

#include "mail/accounts/server_search.h"

namespace tevra {
namespace {

TEST(ServerSearchInput, query_cleaning_and_limits) {
  // C2 85 is U+0085, a two-byte control character, and goes whole.
  EXPECT_EQ(clean_search_query(" a\"b\\c\x01\xC2\x85 d "), "abc d");
  EXPECT_EQ(clean_search_query(std::string(300, 'x')), std::string(200, 'x'));
  std::string umlauts;
  for (int i = 0; i < 201; ++i) umlauts += "\xC3\xBC";
  EXPECT_EQ(clean_search_query(umlauts).size(), 400u);  // characters, not bytes
  // The cut comes after trimming, so a space landing as character 200 stays.
  EXPECT_EQ(clean_search_query(std::string(199, 'x') + "  y"), std::string(199, 'x') + " ");
  EXPECT_EQ(effective_search_limit(std::nullopt), 50u);
  EXPECT_EQ(effective_search_limit(0), 1u);
  EXPECT_EQ(effective_search_limit(1000), 200u);
  EXPECT_EQ(effective_search_limit(7), 7u);
  // Whole limits such as 0 or 1000 are clamped; negative or fractional ones fail the parse.
  for (const char* bad : {R"({"accountId":"a","query":"q","limit":-1})", R"({"accountId":"a","query":"q","limit":1.5})",
                          R"({"accountId":"a"})"}) {
    EXPECT_FALSE(read_server_search_in(Json::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace tevra
