#include "shared/auth_session.h"

#include <gtest/gtest.h>

#include "util/json_read.h"

namespace tevra {
namespace {

TEST(CloudSessionReading, Rules) {
  struct Case {
    const char* json;
    bool ok;
    const char* error_has = "";
  } cases[] = {
      {R"({"accessToken":"a","user":{"id":"u"}})", true},
      {R"({"accessToken":"a","refreshToken":null,"user":{"id":"u","email":null},"expiresAt":null})", true},
      {R"({"accessToken":"a","refreshToken":"r","user":{"id":"u","email":"e@x"},"expiresAt":-5,"tokenType":"b"})", true},
      {R"({"accessToken":"a","user":{"id":"u"},"expiresAt":9223372036854775807})", true},
      {R"({"accessToken":"a","user":{"id":"u"},"expiresAt":1.5})", false, "1.5"},
      {R"({"accessToken":"a","user":{"id":"u"},"expiresAt":"123"})", false, "invalid type"},
      {R"({"accessToken":"a","user":{"id":"u"},"expiresAt":18446744073709551615})", false, "18446744073709551615"},
      {R"({"user":{"id":"u"}})", false, "missing field `accessToken`"},
      {R"({"accessToken":"a"})", false, "missing field `user`"},
      {R"({"accessToken":"a","user":{"email":"e"}})", false, "missing field `id`"},
      {R"({"accessToken":5,"user":{"id":"u"}})", false, "invalid type"},
      {R"("text")", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto json = parse_json(c.json).value();
    auto r = read_auth_session(json);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(parse_cloud_session(json).has_value(), c.ok);
    if (!c.ok) EXPECT_NE(r.error().find(c.error_has), std::string::npos) << r.error();
  }
  auto full = read_auth_session(parse_json(R"({"accessToken":"a","refreshToken":"r","user":{"id":"u","email":"e@x"},)"
                                           R"("expiresAt":-5})")
                                    .value());
  ASSERT_TRUE(full);
  EXPECT_EQ(full->access_token, "a");
  EXPECT_EQ(full->refresh_token, "r");
  EXPECT_EQ(full->user.id, "u");
  EXPECT_EQ(full->user.email, "e@x");
  EXPECT_EQ(full->expires_at, -5);
  auto bare = read_auth_session(parse_json(R"({"accessToken":"a","user":{"id":"u"}})").value());
  EXPECT_EQ(bare->refresh_token, std::nullopt);
  EXPECT_EQ(bare->expires_at, std::nullopt);
  EXPECT_EQ(bare->user.email, std::nullopt);
}

}  // namespace
}  // namespace tevra
