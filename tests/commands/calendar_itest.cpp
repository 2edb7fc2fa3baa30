// Calendar sign-in commands end to end: the program's loopback listener, a scripted browser and
// a fake of the provider's OAuth endpoints.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "calendar/endpoints.h"
#include "calendar/secrets.h"
#include "mail/auth/keychain.h"
#include "peers/calendar_fake.h"
#include "peers/oauth_fake.h"
#include "platform/secret_backend.h"
#include "support/test_app.h"

namespace tevra::commands {
// Runs calendar commands against HTTPS fakes, with secrets held in memory. CalendarCommandPeers
// sets up trust and the secret store and can point the program's endpoints at a fake provider; the
// fixtures derived from it add a CalDAV collection, or a token endpoint together with calendar
// data. Commands go through TestApp::call while a handler in the fake answers their requests, so
// the answers a test changes midway are changed under a mutex. The endpoints are shared by the
// whole process and are put back after each test.
boost::asio::awaitable<Result<Json>> calendar_google_oauth_start(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_outlook_oauth_start(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_ics_save_feed(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_ics_fetch(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_caldav_save_credentials(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_caldav_events_sync(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_outlook_events_sync(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_outlook_changes_sync(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_google_publish_booking_token(ipc::Invocation inv);
}  // namespace tevra::commands

namespace tevra {
namespace {

// The test application whose "browser" is a scripted one.
class BrowserApp : public test::TestApp {
 public:
  // Takes the place of the desktop's browser: the sign-in command hands over its authorize URL,
  // and the scripted browser keeps it for opened_url().
  Status open_url(std::string_view url) override { return browser.open(url); }
  test::ScriptedBrowser browser;
};

class CalendarCommandPeers : public ::testing::Test {
 protected:
  // A new memory store for each test keeps tokens saved by one test from being found by the next,
  // and leaves the machine's own secret store alone.
  void SetUp() override {
    test::trust_calendar_test_peers();
    set_secret_backend(make_memory_secret_backend());
  }
  // Without this, a later test would still send its requests to the address of a fake that is
  // gone.
  void TearDown() override { calendar::set_calendar_endpoints(calendar::CalendarEndpoints::production()); }

  // Starts the provider first, because its origin is needed for the endpoints. The caller must
  // hold the returned pointer for the whole test, since the fake lives only as long as it does. A
  // failed start is recorded and gives null.
  std::unique_ptr<test::OAuthProviderFake> start(test::OAuthProviderFake::Settings settings) {
    auto fake = test::OAuthProviderFake::start(std::move(settings));
    // EXPECT and not ASSERT, because ASSERT macros return without a value and so cannot stand in a
    // function that returns one.
    EXPECT_TRUE(fake) << fake.error();
    if (!fake) return nullptr;
    calendar::set_calendar_endpoints(calendar::CalendarEndpoints::at((*fake)->origin()));
    return std::move(*fake);
  }
};

// The provider refuses at the authorize step. Its error code must reach the caller behind the
// command's own prefix; what follows the code is left open.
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
  // rfind with position 0 can match only at the very start, so this is a test for a prefix.
  EXPECT_EQ(r.error().rfind("oauth_provider_error:access_denied", 0), 0u) << r.error();
  std::string opened = app.browser.opened_url();
  // The plus signs are form-encoded spaces between three scopes. offline_access is the one that
  // asks for a refresh token.
  EXPECT_NE(opened.find("scope=offline_access+User.Read+Calendars.Read"), std::string::npos) << opened;
  EXPECT_NE(opened.find("/common/oauth2/v2.0/authorize?"), std::string::npos);
}

// Covers a failure after the provider has already granted tokens. They must not be stored when the
// calendar list cannot be read, so the lookup under the account's name has to find nothing.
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
  // The account id joins the provider to the address from userinfo, and "local" is the owner while
  // nobody is signed in.
  EXPECT_FALSE(calendar::load_calendar_tokens("test.calendar", "google", "local", "google:person@example.com"));
  std::string opened = app.browser.opened_url();
  EXPECT_NE(opened.find("calendar.readonly"), std::string::npos) << opened;
  // Google hands out a refresh token only for offline access, and prompt=consent makes it do so
  // again for a user who agreed before.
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

// One calendar collection on an HTTPS fake: the REPORT answer is the test's to choose.
class CaldavReports : public CalendarCommandPeers {
 protected:
  // The base SetUp comes first, because saving the login below needs the memory store it installs.
  void SetUp() override {
    CalendarCommandPeers::SetUp();
    // Gives the same answer to every request, whatever its path or method. It reads answer_ at the
    // time of the request, so a test can change the report between two commands. 207 is the WebDAV
    // Multi-Status code.
    auto fake = test::HttpsFake::start([this](const test::FakeRequest&) {
      std::lock_guard lock(mutex_);
      return test::FakeResponse{207, answer_, "application/xml; charset=utf-8"};
    });
    ASSERT_TRUE(fake) << fake.error();
    fake_ = std::move(*fake);
    app_.state().config.keychain_service = "test.calendar";
    // sync_with_answer() uses this same server address and user name, under which the login is
    // found again.
    ASSERT_TRUE(app_.call(commands::calendar_caldav_save_credentials, "calendar_caldav_save_credentials",
                          {{"serverUrl", fake_->origin()}, {"username", "u"}, {"password", "p"}}));
  }
  Result<Json> sync_with_answer(std::string answer) {
    {
      // The lock covers only the assignment. The handler takes the same mutex to answer the
      // command, so holding it across the call would leave the request waiting.
      std::lock_guard lock(mutex_);
      answer_ = std::move(answer);
    }
    return app_.call(commands::calendar_caldav_events_sync, "calendar_caldav_events_sync",
                     {{"serverUrl", fake_->origin()},
                      {"username", "u"},
                      {"calendarUrl", fake_->origin() + "/cal/"},
                      {"timeMin", "2024-03-01T00:00:00Z"},
                      {"timeMax", "2024-03-08T00:00:00Z"}});
  }
  // data goes into the XML as it stands: a caller must escape it or wrap it in CDATA, and a
  // reference such as &big; stays a live reference. prolog lands between the XML declaration and
  // the root element, where a document type has to be declared.
  static std::string report(const std::string& data, const std::string& prolog = "") {
    return R"(<?xml version="1.0" encoding="utf-8"?>)" + prolog +
           R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:response>)"
           R"(<d:href>/cal/e1.ics</d:href><d:propstat><d:prop><d:getetag>"1"</d:getetag><c:calendar-data>)" +
           data + "</c:calendar-data></d:prop></d:propstat></d:response></d:multistatus>";
  }

  test::TestApp app_;
  std::unique_ptr<test::HttpsFake> fake_;
  std::mutex mutex_;
  std::string answer_;
};

// The two halves differ in where the DOCTYPE stands. Inside CDATA it is character data and must
// come back unchanged; before the root element it is a declaration, and the report is refused.
// Searching the raw bytes for the word would refuse both.
TEST_F(CaldavReports, EventTextMayMentionADoctypeButTheDocumentMayNotDeclareOne) {
  // (XML reads line ends as line feeds, so the text here has no others.)
  const std::string ics = "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:1\nX-ALT-DESC;FMTTYPE=text/html:"
                          "<!DOCTYPE html><html><body>Agenda</body></html>\nEND:VEVENT\nEND:VCALENDAR";
  // An Outlook description in CDATA is event text like any other.
  auto events = sync_with_answer(report("<![CDATA[" + ics + "]]>"));
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0]["ics"], ics);

  // A declared document type (here with an entity that would grow the text) is refused whole,
  // and said so: it is not a week without events.
  auto declared = sync_with_answer(
      report("&big;", R"(<!DOCTYPE d:multistatus [<!ENTITY big "BEGIN:VCALENDAR">]>)"));
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error(), "caldav_report_failed:document_type_refused");

  // One event text past libxml2's default 10 MB text-node cap still reads.
  const std::string large = "BEGIN:VCALENDAR\nX-BLOB:" + std::string(12 * 1024 * 1024, 'x') + "\nEND:VCALENDAR";
  auto big = sync_with_answer(report(large));
  ASSERT_TRUE(big) << big.error();
  ASSERT_EQ(big->size(), 1u);
  // The text holds 12 * 1024 * 1024 = 12,582,912 filler characters, so only the sizes are
  // compared; a mismatch then prints two numbers and not the whole text.
  EXPECT_EQ((*big)[0]["ics"].get<std::string>().size(), large.size());
}

// In the first case the body has 15 characters but 40,000,000 are declared, so the refusal must
// come from the header. In the second, 100 is an acceptable length, but the body ends after 10
// characters and the read itself fails.
TEST_F(CalendarCommandPeers, FeedAnswersThatLieAboutTheirSizeOrBreakOffAreNamed) {
  struct Case {
    std::size_t declared_length;
    std::string body;
    std::string error_prefix;
  } cases[] = {
      {40'000'000, "BEGIN:VCALENDAR", "caldav_response_too_large:40000000"},
      {100, "BEGIN:VCAL", "caldav_body_read_failed:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared_length);
    auto fake = test::HttpsFake::start([&c](const test::FakeRequest&) {
      test::FakeResponse r{200, c.body, "text/calendar"};
      // Replaces the true length, so that header and body disagree.
      r.content_length = c.declared_length;
      return r;
    });
    ASSERT_TRUE(fake) << fake.error();
    test::TestApp app;
    app.state().config.keychain_service = "test.calendar";
    auto id = app.call(commands::calendar_ics_save_feed, "calendar_ics_save_feed",
                       {{"url", (*fake)->origin() + "/team.ics"}});
    ASSERT_TRUE(id) << id.error();
    auto feed = app.call(commands::calendar_ics_fetch, "calendar_ics_fetch", {{"feedId", *id}});
    ASSERT_FALSE(feed);
    EXPECT_EQ(feed.error().rfind(c.error_prefix, 0), 0u) << feed.error();
    // A prefix ending in a colon must be followed by some reason. The other one already ends in
    // the declared number.
    if (c.error_prefix.back() == ':') EXPECT_GT(feed.error().size(), c.error_prefix.size());
  }
}

// The Microsoft token endpoint and Graph on one fake. Refresh tokens rotate: each works once.
class OutlookPeer : public CalendarCommandPeers {
 protected:
  // serve() builds its delta link from fake_, so fake_ has to be set before a command sends a
  // request.
  void SetUp() override {
    CalendarCommandPeers::SetUp();
    auto fake = test::HttpsFake::start([this](const test::FakeRequest& r) { return serve(r); });
    ASSERT_TRUE(fake) << fake.error();
    fake_ = std::move(*fake);
    calendar::set_calendar_endpoints(calendar::CalendarEndpoints::at(fake_->origin()));
    app_.state().config.keychain_service = "test.calendar";
    app_.state().config.calendar_microsoft_client_id = "ms-client";
  }

  // Serves the token endpoint and Graph by path alone. Other paths get a 404, so a request to an
  // unexpected address does not pass unnoticed as an empty result.
  test::FakeResponse serve(const test::FakeRequest& r) {
    if (r.path == "/common/oauth2/v2.0/token") {
      // Slow enough that two refreshes started together overlap.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::lock_guard lock(mutex_);
      const std::string used = r.form()["refresh_token"];
      // With r1 live, the first refresh gets at-1 and r2; a second one that still sends r1 gets
      // invalid_grant.
      if (used != live_refresh_) return {400, R"({"error":"invalid_grant"})"};
      ++grants_;
      live_refresh_ = next_refresh_;
      return {200, R"({"access_token":"at-)" + std::to_string(grants_) + R"(","refresh_token":")" + next_refresh_ +
                       R"(","expires_in":3600})"};
    }
    if (r.path == "/v1.0/me/calendars") return {200, R"({"value":[{"id":"c1"}]})"};
    if (r.path == "/v1.0/me/calendars/c1/calendarView") return {200, R"({"value":[]})"};
    if (r.path == "/v1.0/me/calendars/c1/calendarView/delta") {
      std::lock_guard lock(mutex_);
      // Keeps the query of each round, so a test can tell a fresh window, which has endDateTime,
      // from a stored link, which has deltatoken.
      delta_queries_.push_back(r.query_pairs());
      return {200, R"({"value":[],"@odata.deltaLink":")" + fake_->origin() +
                       R"(/v1.0/me/calendars/c1/calendarView/delta?deltatoken=1"})"};
    }
    return {404, "{}"};
  }

  // Writes the entry in its stored form with an expiry ten seconds in the past, so the next
  // command has to refresh before it can ask for events.
  void store_expired_tokens(const std::string& refresh) {
    ASSERT_TRUE(write_keychain_secret(
        "test.calendar", calendar::calendar_entry_name("microsoft", "local", kAccount),
        R"({"access_token":"old","refresh_token":")" + refresh + R"(","expires_at":)" +
            std::to_string(calendar::unix_now_secs() - 10) + "}"));
  }
  Result<Json> events() {
    return app_.call(commands::calendar_outlook_events_sync, "calendar_outlook_events_sync",
                     {{"accountId", kAccount}, {"timeMin", "2024-03-01T00:00:00Z"}, {"timeMax", "2024-03-08T00:00:00Z"}},
                     std::chrono::seconds(30));
  }

  const std::string kAccount = "outlook:a@b.c";
  test::TestApp app_;
  std::unique_ptr<test::HttpsFake> fake_;
  std::mutex mutex_;
  std::string live_refresh_ = "r1";
  // Handed out by the next grant, and from then on the only token accepted.
  std::string next_refresh_ = "r2";
  // Counts successful refreshes only and numbers the access tokens: the second grant gives at-2.
  int grants_ = 0;
  std::vector<std::map<std::string, std::string>> delta_queries_;
};

// Both threads start from the same expired entry. If both sent r1, one would be refused, so the
// command has to let one refresh finish and then read the stored entry again.
TEST_F(OutlookPeer, RefreshesOfOneAccountTakeTurnsAndKeepTheStoredRefreshToken) {
  store_expired_tokens("r1");
  auto first = std::async(std::launch::async, [&] { return events(); });
  auto second = std::async(std::launch::async, [&] { return events(); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(grants_, 1);  // the second found the first one's token
  auto stored = calendar::load_calendar_tokens("test.calendar", "microsoft", "local", kAccount);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refresh_token, "r2");

  // An answer with an empty refresh token leaves the stored one in force.
  {
    std::lock_guard lock(mutex_);
    live_refresh_ = "r2";
    next_refresh_ = "";
  }
  // Expires the entry once more to force a second refresh. The token at-2 below proves that it
  // took place, so the unchanged r2 is not just left over from a refresh that never ran.
  store_expired_tokens("r2");
  ASSERT_TRUE(events());
  stored = calendar::load_calendar_tokens("test.calendar", "microsoft", "local", kAccount);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, "at-2");
  EXPECT_EQ(stored->refresh_token, "r2");
}

// The request ends on 15 December, yet the command asks Graph for more: it widens a fresh window
// beyond what was asked. The widened end stops at the last millisecond of 9999, the latest time a
// four-digit year can express.
TEST_F(OutlookPeer, AFreshWindowNeverEndsPastTheYear9999) {
  // Valid for another hour and stored without a refresh token, so the command has to use this
  // access token as it is.
  ASSERT_TRUE(write_keychain_secret("test.calendar", calendar::calendar_entry_name("microsoft", "local", kAccount),
                                    R"({"access_token":"at","expires_at":)" +
                                        std::to_string(calendar::unix_now_secs() + 3600) + "}"));
  const Json args = {{"accountId", kAccount},
                     {"timeMin", "9999-11-01T00:00:00Z"},
                     {"timeMax", "9999-12-15T00:00:00Z"},
                     {"cursor", nullptr}};
  auto first = app_.call(commands::calendar_outlook_changes_sync, "calendar_outlook_changes_sync", args);
  ASSERT_TRUE(first) << first.error();
  // The fake lists a single calendar, c1, so one round is one delta request.
  ASSERT_EQ(delta_queries_.size(), 1u);
  EXPECT_EQ(delta_queries_[0]["endDateTime"], "9999-12-31T23:59:59.999Z");
  EXPECT_EQ((*first)["scopes"][0]["timeMax"], "9999-12-31T23:59:59.999Z");
  // The cursor reads back: the same window is covered by the stored link, with no fresh round.
  Json again = args;
  again["cursor"] = (*first)["cursor"];
  auto second = app_.call(commands::calendar_outlook_changes_sync, "calendar_outlook_changes_sync", again);
  ASSERT_TRUE(second) << second.error();
  // An empty list means that no window was read afresh.
  EXPECT_EQ((*second)["scopes"], Json::array());
  ASSERT_EQ(delta_queries_.size(), 2u);
  EXPECT_EQ(delta_queries_[1].count("deltatoken"), 1u);
}

TEST_F(CalendarCommandPeers, BookingTokensGoOnlyToAnHttpsCloudAddress) {
  test::TestApp app;
  app.state().config.keychain_service = "test.calendar";
  // The owner is part of the entry name, so from here tokens are looked up under u1 and no longer
  // under "local".
  app.sign_in("u1");
  const std::string account = "google:a@b.c";
  // With a user signed in and an unexpired token stored, the cloud address is the only thing left
  // to refuse.
  ASSERT_TRUE(write_keychain_secret("test.calendar", calendar::calendar_entry_name("google", "u1", account),
                                    R"({"access_token":"ga","refresh_token":"gr","expires_at":)" +
                                        std::to_string(calendar::unix_now_secs() + 3600) + "}"));
  // Nothing listens there; an attempt to send would answer a request failure instead.
  app.state().config.cloud_url = "http://127.0.0.1:9";
  auto r = app.call(commands::calendar_google_publish_booking_token, "calendar_google_publish_booking_token",
                    {{"accountId", account}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "integration_supabase_url_invalid:https_required");
}

}  // namespace
}  // namespace tevra
