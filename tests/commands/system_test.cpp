/*
 * Runs coroutine command handlers against a FakeApp and checks their answers. The helper run packs
 * a command name and JSON arguments into an Invocation, spawns the handler on the app's task
 * executor and waits for its Result. The Invocation carries a pointer to the app, so a test sets
 * open_error before the call to make opening fail and reads opened afterwards to see what reached
 * the browser.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/fake_app.h"
#include "ipc/invocation.h"

namespace tevra::commands {
boost::asio::awaitable<Result<Json>> open_external_url(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> default_mail_app(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> open_default_mail_app(ipc::Invocation inv);
}  // namespace tevra::commands

namespace tevra {
namespace {

using test::FakeApp;

template <class Body>
Result<Json> run(FakeApp& app, const char* name, Json args, Body body) {
  ipc::Invocation inv(name, std::move(args), &app);
  // get() blocks this thread until the coroutine ends, so app outlives the handler that points to
  // it. The executor behind tasks() must be driven by another thread, or this wait would never
  // finish.
  return boost::asio::co_spawn(app.runtime().tasks(), body(std::move(inv)), boost::asio::use_future).get();
}

struct UrlCase {
  const char* url;
  const char* error;   // nullptr: accepted
  const char* opened;  // what the browser receives
};

class OpenExternalUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(OpenExternalUrl, checks_the_scheme_and_opens_the_trimmed_text) {
  const auto& c = GetParam();
  FakeApp app;
  auto r = run(app, "open_external_url", Json{{"url", c.url}}, commands::open_external_url);
  if (c.error) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // A refused URL must not reach the opener at all, whatever error is answered.
    EXPECT_TRUE(app.opened.empty());
  } else {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json(nullptr));
    // Comparing the whole vector proves a single open, with the trimmed text and its letter case
    // kept.
    EXPECT_EQ(app.opened, std::vector<std::string>{c.opened});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenExternalUrl,
    ::testing::Values(UrlCase{"  HTTPS://Example.com/Path?Q=1 \t", nullptr, "HTTPS://Example.com/Path?Q=1"},
                      UrlCase{"\u00a0http://x.test/\u2003", nullptr, "http://x.test/"},
                      UrlCase{"http://", nullptr, "http://"},
                      UrlCase{"mailto:a@example.com", "unsupported_url_scheme", nullptr},
                      UrlCase{"file:///etc/passwd", "unsupported_url_scheme", nullptr},
                      UrlCase{"javascript:alert(1)", "unsupported_url_scheme", nullptr},
                      UrlCase{"https:/one-slash", "unsupported_url_scheme", nullptr},
                      UrlCase{" \u3000 ", "empty_url", nullptr}, UrlCase{"", "empty_url", nullptr}));

TEST(OpenExternalUrl, an_opener_failure_is_prefixed_and_a_missing_url_is_an_argument_error) {
  FakeApp app;
  app.open_error = "no browser";
  EXPECT_EQ(run(app, "open_external_url", Json{{"url", "https://a.test"}}, commands::open_external_url).error(),
            "open_external_url_failed: no browser");
  auto missing = run(app, "open_external_url", Json::object(), commands::open_external_url);
  ASSERT_FALSE(missing);
  // Just the prefix is compared, which leaves the wording of the cause after it free to change.
  EXPECT_TRUE(missing.error().starts_with("invalid args `url` for command `open_external_url`: ")) << missing.error();
}

TEST(DefaultMailApp, reports_nothing_and_cannot_open_one) {
  FakeApp app;
  EXPECT_EQ(*run(app, "default_mail_app", Json::object(), commands::default_mail_app), Json(nullptr));
  EXPECT_EQ(run(app, "open_default_mail_app", Json::object(), commands::open_default_mail_app).error(),
            "unsupported_platform");
}

}  // namespace
}  // namespace tevra
