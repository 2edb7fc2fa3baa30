// The guarded client's POST and the one-click unsubscribe request against a loopback HTTPS fake:
// the RFC 8058 form body, the status handed back, and the host rules that still hold.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mail/safe_http/safe_http.h"
#include "mail/unsubscribe/one_click_post.h"
#include "peers/oauth_fake.h"

namespace tevra {
namespace {

TEST(GuardedPost, one_click_posts_the_form_and_reports_the_status) {
  ::setenv("SSL_CERT_FILE", test::test_ca_file().c_str(), 1);
  auto f = test::HttpsFake::start([](const test::FakeRequest& r) -> test::FakeResponse {
    // The comparison uses the path, while the query string is seen in the target, as the check on
    // "/unsub?list=7" below shows.
    return {r.path == "/gone" ? 410 : 200, "ok", "text/plain"};
  });
  ASSERT_TRUE(f) << f.error();
  const std::string base = "https://localhost:" + std::to_string((*f)->port());
  // The poster is built once from the rules and then called with each URL, so the rules hold for
  // both posts.
  const auto post = make_one_click_poster({.allow_loopback = true});

  auto done = post(base + "/unsub?list=7");
  ASSERT_TRUE(done);
  // There are two layers to unwrap: the outer value says that there is an answer, and the Result
  // inside holds either the status or an error name.
  EXPECT_EQ(*done, Result<int>(200));
  auto gone = post(base + "/gone");
  ASSERT_TRUE(gone);
  // A 410 is handed back as a plain status, so judging whether the unsubscribe worked is left to
  // the caller.
  EXPECT_EQ(*gone, Result<int>(410));

  const auto requests = (*f)->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/unsub?list=7");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body, "List-Unsubscribe=One-Click");
}

TEST(GuardedPost, hosts_the_rules_refuse_are_never_contacted) {
  ::setenv("SSL_CERT_FILE", test::test_ca_file().c_str(), 1);
  auto f = test::HttpsFake::start([](const test::FakeRequest&) -> test::FakeResponse { return {200, ""}; });
  ASSERT_TRUE(f) << f.error();
  const std::string port = std::to_string((*f)->port());
  struct Case {
    std::string url;
    safe_http::GuardRules rules;
    std::string error;
  };
  // The URLs point at the port the fake really listens on, so a refusal cannot be mistaken for a
  // failed connection. The first case differs from the rest in its default rules, which refuse the
  // name localhost itself.
  const Case cases[] = {
      {"https://localhost:" + port + "/u", {}, "blocked_host"},
      {"https://127.0.0.1:" + port + "/u", {.allow_loopback = true}, "blocked_host"},  // a literal, always
      {"https://[::1]:" + port + "/u", {.allow_loopback = true}, "blocked_host"},
      {"http://localhost:" + port + "/u", {.allow_loopback = true}, "https_only"},
  };
  for (const auto& c : cases) {
    // Every case goes through guarded_post and through the poster, which has to pass the same
    // error name on unchanged.
    auto r = safe_http::guarded_post(c.url, "application/x-www-form-urlencoded", "x", 1024, c.rules);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.error) << c.url;
    auto poster = make_one_click_poster(c.rules)(c.url);
    ASSERT_TRUE(poster);
    EXPECT_EQ(*poster, Result<int>(fail(c.error))) << c.url;
  }
  // Checked after all cases: one request let through by either route would show up here.
  EXPECT_TRUE((*f)->requests().empty());
}

}  // namespace
}  // namespace tevra
