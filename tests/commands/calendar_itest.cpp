// Calendar sign-in commands end to end: the program's loopback listener, a scripted browser and
// a fake of the provider's OAuth endpoints.
#include <gtest/gtest.h>

#include "calendar/endpoints.h"
#include "calendar/secrets.h"
#include "peers/calendar_fake.h"
#include "peers/oauth_fake.h"
#include "platform/secret_backend.h"
#include "support/test_app.h"

namespace tevra::commands {
boost::asio::awaitable<Result<Json>> calendar_google_oauth_start(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_outlook_oauth_start(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_ics_save_feed(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_ics_fetch(ipc::Invocation inv);
}  // namespace tevra::commands

namespace tevra {
namespace {

// The test application whose "browser" is a scripted one.
class BrowserApp : public test::TestApp {
 public:
  Status open_url(std::string_view url) override { return browser.open(url); }
  test::ScriptedBrowser browser;
};

class CalendarCommandPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    test::trust_calendar_test_peers();
    set_secret_backend(make_memory_secret_backend());
  }
  void TearDown() override { calendar::set_calendar_endpoints(calendar::CalendarEndpoints::production()); }

  std::unique_ptr<test::OAuthProviderFake> start(test::OAuthProviderFake::Settings settings) {
    auto fake = test::OAuthProviderFake::start(std::move(settings));
    EXPECT_TRUE(fake) << fake.error();
    if (!fake) return nullptr;
    calendar::set_calendar_endpoints(calendar::CalendarEndpoints::at((*fake)->origin()));
    return std::move(*fake);
  }
};

TEST_F(CalendarCommandPeers, RefusedConsentIsTheCommandsAnswer) {
  test::OAuthProviderFake::Settings settings;
  settings.client_id = "ms-client";
  settings.authorize_error = "access_denied";
  auto fake = start(settings);
  BrowserApp app;
  app.state().config.keychain_service = "test.calendar";
  app.state().config.calendar_microsoft_client_id = "ms-client";
  auto r = app.call(commands::calendar_outlook_oauth_start, "calendar_outlook_oauth_start", Json::object(),
                    std::chrono::seconds(20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("oauth_provider_error:access_denied", 0), 0u) << r.error();
  std::string opened = app.browser.opened_url();
  EXPECT_NE(opened.find("scope=offline_access+User.Read+Calendars.Read"), std::string::npos) << opened;
  EXPECT_NE(opened.find("/common/oauth2/v2.0/authorize?"), std::string::npos);
}

TEST_F(CalendarCommandPeers, GoogleSignInThenFailedCalendarListStoresNothing) {
  test::OAuthProviderFake::Settings settings;
  settings.client_id = "g-client";
  settings.userinfo_email = "person@example.com";
  auto fake = start(settings);
  BrowserApp app;
  app.state().config.keychain_service = "test.calendar";
  app.state().config.calendar_google_client_id = "g-client";
  app.state().config.calendar_google_client_secret.reset();
  auto r = app.call(commands::calendar_google_oauth_start, "calendar_google_oauth_start", Json::object(),
                    std::chrono::seconds(20));
  ASSERT_FALSE(r);
  // The fake serves no calendar list: the sign-in worked, the listing did not.
  EXPECT_EQ(r.error().rfind("google_calendars_failed:", 0), 0u) << r.error();
  EXPECT_FALSE(calendar::load_calendar_tokens("test.calendar", "google", "local", "google:person@example.com"));
  std::string opened = app.browser.opened_url();
  EXPECT_NE(opened.find("calendar.readonly"), std::string::npos) << opened;
  EXPECT_NE(opened.find("access_type=offline&prompt=consent"), std::string::npos) << opened;
}

TEST_F(CalendarCommandPeers, FeedCommandsAnswerTheFeedText) {
  auto fake = test::HttpsFake::start([](const test::FakeRequest&) {
    return test::FakeResponse{200, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "text/calendar"};
  });
  ASSERT_TRUE(fake) << fake.error();
  test::TestApp app;
  app.state().config.keychain_service = "test.calendar";
  auto id = app.call(commands::calendar_ics_save_feed, "calendar_ics_save_feed",
                     {{"url", "webcal://" + (*fake)->origin().substr(8) + "/team.ics"}});
  ASSERT_TRUE(id) << id.error();
  auto feed = app.call(commands::calendar_ics_fetch, "calendar_ics_fetch", {{"feedId", *id}});
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(json_text(*feed), R"({"ics":"BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"})");
}

}  // namespace
}  // namespace tevra
