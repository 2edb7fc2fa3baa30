// Outlook and Google flows after the browser sign-in, token refresh, calendar views, the change
// feed and booking-token publishing, against one loopback HTTPS fake of the provider endpoints.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "calendar/booking.h"
#include "calendar/connect.h"
#include "calendar/outlook_sync.h"
#include "calendar/secrets.h"
#include "mail/auth/keychain.h"
#include "peers/calendar_fake.h"
#include "peers/oauth_fake.h"
#include "platform/secret_backend.h"
#include "shared/app_state.h"
#include "util/json_read.h"

namespace tevra::calendar {
namespace {

using test::FakeRequest;
using test::FakeResponse;

// Leaves the content type at the fake's default, unlike the XML helper of the discovery tests.
FakeResponse json(int status, const std::string& body) {
  FakeResponse r;
  r.status = status;
  r.body = body;
  return r;
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::trust_calendar_test_peers();
    // Each test gets its own empty in-memory store, so no entry carries over from one test to the
    // next and the system's store stays untouched.
    set_secret_backend(make_memory_secret_backend());
    state_.config.keychain_service = "test.calendar";
    state_.config.calendar_microsoft_client_id = "ms-client";
    state_.config.calendar_google_client_id = "g-client";
    auto fake = test::HttpsFake::start([this](const FakeRequest& r) {
      // Held while the route's function runs, so such a function must not call route(). It also
      // keeps two requests from changing a test's captured counters at the same time.
      std::lock_guard lock(mutex_);
      // Paths are matched in the percent-encoded form in which they were sent and without the
      // query, so routes for ids with a slash are registered with %2F.
      auto it = routes_.find(r.path);
      if (it == routes_.end()) return json(404, R"({"error":"no route"})");
      return it->second(r);
    });
    ASSERT_TRUE(fake) << fake.error();
    fake_ = std::move(*fake);
    // Points the endpoints of both providers at the one fake; tests that publish a booking token
    // set the cloud URL separately.
    endpoints_ = CalendarEndpoints::at(fake_->origin());
  }

  void route(const std::string& path, std::function<FakeResponse(const FakeRequest&)> f) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(f);
  }
  void route(const std::string& path, int status, const std::string& body) {
    route(path, [=](const FakeRequest&) { return json(status, body); });
  }
  // Returns copies in order of arrival, so a test can count the requests to one path or look at a
  // single one.
  std::vector<FakeRequest> requests_to(const std::string& path) const {
    std::vector<FakeRequest> out;
    for (auto& r : fake_->requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  std::string graph() const { return endpoints_.graph_base; }

  // Writes the record as raw text instead of going through the token writer, so tests can store
  // broken or incomplete records too.
  void store_tokens(const std::string& kind, const std::string& owner, const std::string& account,
                    const std::string& record) {
    ASSERT_TRUE(write_keychain_secret("test.calendar", calendar_entry_name(kind, owner, account), record));
  }
  // Reads through the product's own loader, which means an entry counts as stored only if it can
  // also be read back.
  std::optional<StoredCalendarTokens> stored(const std::string& kind, const std::string& owner,
                                             const std::string& account) {
    return load_calendar_tokens("test.calendar", kind, owner, account);
  }
  // The refresh argument is inserted as JSON and must bring its own quotation marks: "\"r1\""
  // gives a token named r1 and "\"\"" an empty one. A negative number of seconds makes a token
  // that has already expired.
  std::string tokens_expiring_in(std::int64_t secs, const char* refresh = "\"r1\"") {
    return std::string(R"({"access_token":"old","refresh_token":)") + refresh +
           R"(,"expires_at":)" + std::to_string(unix_now_secs() + secs) + "}";
  }
  // Changes the owner under which entries are looked up from "local" to this user, so tokens
  // stored earlier under "local" are no longer found.
  void sign_in(const std::string& user) {
    auto lock = state_.session.lock();
    **lock = AuthSession{"cloud-token", std::nullopt, AuthUser{user, std::nullopt}, std::nullopt};
  }

  AppState state_;
  std::unique_ptr<test::HttpsFake> fake_;
  CalendarEndpoints endpoints_;
  std::mutex mutex_;
  std::map<std::string, std::function<FakeResponse(const FakeRequest&)>> routes_;
};

TEST_F(ProviderTest, OutlookConnectBuildsIdsNamesAndColours) {
  // Mail and display name are blank but not missing. The address has to fall back to
  // userPrincipalName, and the display name to that address.
  route("/v1.0/me", 200, R"({"displayName":"  ","mail":"   ","userPrincipalName":"alice@corp.example"})");
  // The list covers the fallbacks for names and colours. An entry without an id is left out but
  // still counted, so the nameless third one becomes "Outlook Calendar 3" although it is the
  // second in the result. An empty name is kept, while a missing name is replaced. A colour
  // without # gets one, and a blank colour becomes #3a3a3a.
  route("/v1.0/me/calendars", 200,
        R"({"value":[{"id":"A1","name":"Main","hexColor":"ff0000"},{"name":"no id"},)"
        R"({"id":"A/3","hexColor":"#00ff00"},{"id":"A4","name":"","hexColor":" "}],"@odata.nextLink":")" +
            graph() + R"(/me/calendars?page=2"})");
  OAuthTokenResponse tokens{"at-1", "rt-1", 3600, "Bearer", "Calendars.Read"};
  auto r = outlook_finish_connect(state_, endpoints_, tokens);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json_text(*r),
            R"({"accountId":"outlook:alice@corp.example","email":"alice@corp.example",)"
            R"("displayName":"alice@corp.example","calendars":[)"
            R"({"id":"outlook:alice@corp.example:A1","name":"Main","color":"#ff0000"},)"
            R"({"id":"outlook:alice@corp.example:A/3","name":"Outlook Calendar 3","color":"#00ff00"},)"
            R"({"id":"outlook:alice@corp.example:A4","name":"","color":"#3a3a3a"}]})");
  // Nobody is signed in, so the tokens are filed under the owner "local".
  auto saved = stored("microsoft", "local", "outlook:alice@corp.example");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->refresh_token, "rt-1");
  // The stored expiry is the current time plus the 3600 seconds of the grant; the tolerance of 5
  // covers the time the test itself takes.
  EXPECT_NEAR(static_cast<double>(*saved->expires_at), static_cast<double>(unix_now_secs() + 3600), 5);
  EXPECT_EQ(requests_to("/v1.0/me/calendars").size(), 1u);  // the first page only
  EXPECT_EQ(requests_to("/v1.0/me").at(0).headers.at("authorization"), "Bearer at-1");
}

TEST_F(ProviderTest, OutlookConnectFailuresStoreNothing) {
  struct Case {
    const char* me_status_body;
    int me_status;
    const char* calendars;
    // Compared as a prefix, because the parse errors continue with a description of what was
    // wrong.
    const char* error_prefix;
  } cases[] = {
      {R"({"displayName":"x"})", 200, R"({"value":[]})", "microsoft_me_missing_email"},
      {R"({"error":"unauthorized"})", 401, R"({"value":[]})", "microsoft_me_failed:{\"error\":\"unauthorized\"}"},
      {R"({"mail":"a@b.c","mail":"d@e.f"})", 200, R"({"value":[]})", "microsoft_me_parse_failed:"},
      {R"({"mail":"a@b.c"})", 200, R"({"items":[]})", "microsoft_calendars_parse_failed:"},
      {R"({"mail":"a@b.c"})", 200, "not json", "microsoft_calendars_parse_failed:"},
  };
  for (const auto& c : cases) {
    // Both routes are replaced for every case, so a failure comes from this case's answers and not
    // from those of the one before.
    route("/v1.0/me", c.me_status, c.me_status_body);
    route("/v1.0/me/calendars", 200, c.calendars);
    auto r = outlook_finish_connect(state_, endpoints_, OAuthTokenResponse{"at"});
    ASSERT_FALSE(r) << c.me_status_body;
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
  }
  // Two of the cases get as far as a valid address and fail only at the calendar list. That no
  // entry exists even then shows the tokens are saved after the list has been read, not before.
  EXPECT_FALSE(stored("microsoft", "local", "outlook:a@b.c"));
}

TEST_F(ProviderTest, GoogleConnect) {
  // The space in front of the address is kept in the account id, the email and the display name. A
  // null name falls back to the address.
  route("/v1/userinfo", 200, R"({"email":" Bob@Example.com","name":null})");
  route("/calendar/v3/users/me/calendarList", 200,
        R"({"items":[{"id":"p","summary":"Personal","backgroundColor":"#123456"},{"summary":"x"},)"
        R"({"id":"h","backgroundColor":"  "}],"nextPageToken":"more"})");
  // Done before connecting, so that the tokens end up under user-9 and not under "local".
  sign_in("user-9");
  auto r = google_finish_connect(state_, endpoints_, OAuthTokenResponse{"g-at", "g-rt"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json_text(*r),
            R"({"accountId":"google: Bob@Example.com","email":" Bob@Example.com","displayName":" Bob@Example.com",)"
            R"("calendars":[{"id":"google: Bob@Example.com:p","name":"Personal","color":"#123456"},)"
            R"({"id":"google: Bob@Example.com:h","name":"Google Calendar 3","color":"#3a3a3a"}]})");
  EXPECT_TRUE(stored("google", "user-9", "google: Bob@Example.com"));

  route("/v1/userinfo", 200, R"({"email":"   "})");
  EXPECT_EQ(google_finish_connect(state_, endpoints_, OAuthTokenResponse{"g"}).error(), "google_userinfo_missing_email");
  route("/v1/userinfo", 200, R"({"email":"c@d.e"})");
  // A null list counts as an account without calendars here, whereas the Outlook tests expect an
  // error for a null value.
  route("/calendar/v3/users/me/calendarList", 200, R"({"items":null})");
  auto empty = google_finish_connect(state_, endpoints_, OAuthTokenResponse{"g"});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE((*empty)["calendars"].empty());
}

TEST_F(ProviderTest, TokenRefreshRules) {
  // Counts the requests that reach the token endpoint, which shows whether an answer came from the
  // stored record or from a refresh.
  int grants = 0;
  route("/common/oauth2/v2.0/token", [&](const FakeRequest& r) {
    ++grants;
    auto form = r.form();
    if (form["refresh_token"] == "revoked") return json(400, R"({"error":"invalid_grant"})");
    if (form["refresh_token"] == "broken") return json(500, "boom");
    EXPECT_EQ(form["client_id"], "ms-client");
    // The scope is sent again with the refresh, and offline_access is part of it.
    EXPECT_EQ(form["scope"], "offline_access User.Read Calendars.Read");
    // Leaves out expires_in and refresh_token on purpose; the end of the test checks what is
    // stored in their place.
    return json(200, R"({"access_token":"new","token_type":"Bearer"})");
  });
  const std::string acct = "outlook:a@b.c";
  struct Case {
    std::string record;
    // Compared as a prefix, so a refresh failure can carry the server's answer behind its code.
    std::string answer;
    int grants;
  } cases[] = {
      {tokens_expiring_in(121), "old", 0},
      {tokens_expiring_in(120), "new", 1},
      {R"({"access_token":"ancient"})", "ancient", 0},
      {R"({"access_token":"  ","refresh_token":"r"})",
       "outlook_calendar_missing_access_token:reconnect_outlook_account", 0},
      {tokens_expiring_in(-5, "\"revoked\""), "outlook_calendar_reauth:reconnect_outlook_account", 1},
      {tokens_expiring_in(-5, "\"\""), "outlook_calendar_reauth:reconnect_outlook_account", 0},
      {tokens_expiring_in(-5, "\"broken\""), "oauth_refresh_failed:", 1},
      {R"({"access_token":"kept","refresh_token":"broken"})", "kept", 1},
      {R"({"access_token":"a",)", "outlook_calendar_missing_tokens:reconnect_outlook_account", 0},
  };
  for (const auto& c : cases) {
    // Starts the count again for each case, since the route's function keeps adding to the same
    // variable.
    grants = 0;
    store_tokens("microsoft", "local", acct, c.record);
    auto r = refresh_calendar_tokens("microsoft", acct, state_, endpoints_);
    std::string got = r ? *r : r.error();
    // Cutting the answer to the expected length turns the comparison into a prefix match. An empty
    // access token is an error without a refresh being tried. A record without an expiry but with
    // a refresh token does try one, and keeps the old access token when the server fails, hence
    // "kept" after one grant.
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << c.record;
    EXPECT_EQ(grants, c.grants) << c.record;
  }
  // The refreshed entry keeps the old refresh token and gets a new expiry.
  store_tokens("microsoft", "local", acct, tokens_expiring_in(10));
  ASSERT_TRUE(refresh_calendar_tokens("microsoft", acct, state_, endpoints_));
  auto after = stored("microsoft", "local", acct);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->access_token, "new");
  // The grant brought no new refresh token, so r1 has to survive; losing it would force a new
  // sign-in at the next expiry.
  EXPECT_EQ(after->refresh_token, "r1");
  // Without expires_in in the answer a lifetime of 3600 seconds is assumed.
  EXPECT_NEAR(static_cast<double>(*after->expires_at), static_cast<double>(unix_now_secs() + 3600), 5);
  // Another owner sees no entry.
  sign_in("someone");
  EXPECT_EQ(refresh_calendar_tokens("microsoft", acct, state_, endpoints_).error(),
            "outlook_calendar_missing_tokens:reconnect_outlook_account");
}

TEST_F(ProviderTest, OutlookViewsFollowGraphPagesOnly) {
  store_tokens("microsoft", "local", "outlook:a@b.c", tokens_expiring_in(3600));
  // Entries with a blank or numeric id are skipped, which leaves c/1 and c2 to be viewed, in that
  // order.
  route("/v1.0/me/calendars", 200, R"({"value":[{"id":"c/1"},{"id":" "},{"id":5},{"id":"c2"}]})");
  route("/v1.0/me/calendars/c%2F1/calendarView", [&](const FakeRequest& r) {
    EXPECT_EQ(r.headers.at("prefer"), "outlook.timezone=\"UTC\"");
    // The next link carries only page=2, so the second page has to be answered before the checks
    // on parameters that only the first request sends.
    if (r.query_pairs().count("page")) return json(200, R"({"value":[{"id":"e2"}]})");
    EXPECT_EQ(r.query_pairs()["$top"], "250");
    // The later calls in this test pass "a" as the start of the window, and the check must not
    // apply to them.
    if (r.query_pairs()["startDateTime"] != "a") {
      EXPECT_EQ(r.query_pairs()["startDateTime"], "2024-03-01T00:00:00+01:00");  // passed on unchanged
    }
    // The calendar id sent by the server has to be overwritten with the account-qualified one, and
    // an item that isn't an object is passed through untouched.
    return json(200, R"({"value":[{"id":"e1","calendarId":"theirs"},7],"@odata.nextLink":")" + graph() +
                         R"(/me/calendars/c%2F1/calendarView?page=2"})");
  });
  route("/v1.0/me/calendars/c2/calendarView", 200, R"({"value":[{"id":"e3"}]})");
  auto r = outlook_events_sync(state_, endpoints_, "outlook:a@b.c", "2024-03-01T00:00:00+01:00",
                               "2024-03-08T00:00:00Z");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json_text(*r), R"([{"id":"e1","calendarId":"outlook:a@b.c:c/1"},7,)"
                           R"({"id":"e2","calendarId":"outlook:a@b.c:c/1"},{"id":"e3","calendarId":"outlook:a@b.c:c2"}])");

  // A next page off the Graph host is not followed, and the events past it are
  // not silently left out: the view fails.
  route("/v1.0/me/calendars/c2/calendarView", 200,
        R"({"value":[{"id":"e3"}],"@odata.nextLink":"https://elsewhere.example/v1.0/x"})");
  // The first calendar still reads and c2 has one valid event, yet no partial result comes back:
  // the caller gets the error alone. The window "a" to "b" also shows that views don't check the
  // times themselves.
  EXPECT_EQ(outlook_events_sync(state_, endpoints_, "outlook:a@b.c", "a", "b").error(),
            "microsoft_events_next_link_off_host");
  route("/v1.0/me/calendars/c2/calendarView", 403, "denied");
  EXPECT_EQ(outlook_events_sync(state_, endpoints_, "outlook:a@b.c", "a", "b").error(), "microsoft_events_failed:denied");
}

TEST_F(ProviderTest, ChangeFeedRoundsScopesAndCursor) {
  const std::string acct = "outlook:a@b.c";
  store_tokens("microsoft", "local", acct, tokens_expiring_in(3600));
  route("/v1.0/me/calendars", 200, R"({"value":[{"id":"cal+1"}]})");
  // Counts requests of a fresh round, not rounds: a round of two pages adds 2.
  int fresh_rounds = 0;
  // Selects what the server does with a delta token: answer normally, report it gone with 410, or
  // report a lost sync state with 400.
  std::string incremental_answer = "ok";
  route("/v1.0/me/calendars/cal%2B1/calendarView/delta", [&](const FakeRequest& r) {
    EXPECT_EQ(r.headers.at("prefer"), "outlook.timezone=\"UTC\", odata.maxpagesize=250");
    auto q = r.query_pairs();
    // One path serves three kinds of request. A deltatoken marks an incremental round, a skiptoken
    // the second page of a fresh one, and neither the first page of a fresh one.
    if (q.count("deltatoken")) {
      if (incremental_answer == "gone") return json(410, "");
      if (incremental_answer == "resync") return json(400, R"({"error":{"code":"SyncStateNotFound"}})");
      // Covers what a removal mark can look like: x1 and x2 carry an object and count as removed,
      // x3 carries null and stays an event, and the item without an id is dropped.
      return json(200, R"({"value":[{"id":"x1","@removed":{"reason":"deleted"}},{"id":"x2","@removed":{}},)"
                       R"({"id":"x3","@removed":null},{"subject":"no id"}],"@odata.deltaLink":")" +
                           graph() + R"(/me/calendars/cal%2B1/calendarView/delta?deltatoken=2"})");
    }
    ++fresh_rounds;
    if (q.count("skiptoken")) {
      return json(200, R"({"value":[{"id":"f2"}],"@odata.deltaLink":")" + graph() +
                           R"(/me/calendars/cal%2B1/calendarView/delta?deltatoken=1"})");
    }
    // Checks the window on the very first request only; later fresh rounds ask for other windows.
    // The start at 01:00 with an offset of one hour becomes midnight UTC, and the end on March 8
    // plus 30 days becomes April 7.
    if (fresh_rounds == 1) {
      EXPECT_EQ(q["startDateTime"], "2024-03-01T00:00:00.000Z");
      EXPECT_EQ(q["endDateTime"], "2024-04-07T00:00:00.000Z");  // 30 days past the end
    }
    return json(200, R"({"value":[{"id":"f1"}],"@odata.nextLink":")" + graph() +
                         R"(/me/calendars/cal%2B1/calendarView/delta?skiptoken=a"})");
  });
  // A removal in the feed is checked against the event itself. x1 is not found and is reported as
  // removed, while x2 still exists and comes back as an event.
  route("/v1.0/me/calendars/cal%2B1/events/x1", 404, "");
  route("/v1.0/me/calendars/cal%2B1/events/x2", 200, R"({"id":"x2","subject":"still here"})");

  // The cursor knows a calendar that is no longer in the account's list. It must get a scope
  // covering all time, so that its events are cleared, and must be missing from the new cursor.
  auto first = outlook_changes_sync(state_, endpoints_, acct, "2024-03-01T01:00:00+01:00", "2024-03-08T00:00:00Z",
                                    R"({"v":1,"calendars":{"outlook:a@b.c:old":{"token":"t","timeMin":)"
                                    R"("2024-01-01T00:00:00Z","timeMax":"2024-02-01T00:00:00Z"}}})");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(json_text((*first)["events"]), R"([{"id":"f1","calendarId":"outlook:a@b.c:cal+1"},)"
                                           R"({"id":"f2","calendarId":"outlook:a@b.c:cal+1"}])");
  EXPECT_EQ(json_text((*first)["scopes"]),
            R"([{"calendarId":"outlook:a@b.c:cal+1","timeMin":"2024-03-01T00:00:00.000Z",)"
            R"("timeMax":"2024-04-07T00:00:00.000Z"},{"calendarId":"outlook:a@b.c:old",)"
            R"("timeMin":"1970-01-01T00:00:00.000Z","timeMax":"9999-12-31T00:00:00.000Z"}])");
  std::string cursor = (*first)["cursor"];
  // The token is the complete delta link, and the stored window is the extended one that was
  // fetched, not the one asked for.
  EXPECT_EQ(cursor, R"({"v":1,"calendars":{"outlook:a@b.c:cal+1":{"token":")" + graph() +
                        R"(/me/calendars/cal%2B1/calendarView/delta?deltatoken=1","timeMin":)"
                        R"("2024-03-01T00:00:00.000Z","timeMax":"2024-04-07T00:00:00.000Z"}}})");
  EXPECT_EQ(fresh_rounds, 2);

  // Inside the stored window: the incremental round alone, removals checked one by one.
  auto second = outlook_changes_sync(state_, endpoints_, acct, "2024-03-02T00:00:00Z", "2024-03-09T00:00:00Z", cursor);
  ASSERT_TRUE(second) << second.error();
  // Still 2: a window from March 2 to 9 lies within the stored March 1 to April 7, so nothing is
  // fetched afresh and no scope is reported.
  EXPECT_EQ(fresh_rounds, 2);
  EXPECT_TRUE((*second)["scopes"].empty());
  // x2 comes after x3 because the checks of removed events run after the feed has been read.
  EXPECT_EQ(json_text((*second)["events"]), R"([{"id":"x3","@removed":null,"calendarId":"outlook:a@b.c:cal+1"},)"
                                            R"({"id":"x2","subject":"still here","calendarId":"outlook:a@b.c:cal+1"}])");
  EXPECT_EQ(json_text((*second)["removed"]), R"([{"calendarId":"outlook:a@b.c:cal+1","id":"x1"}])");

  // A window one millisecond past the stored one runs both rounds.
  incremental_answer = "ok";
  // Passes the first cursor again. Its window ends at midnight on April 7, so a single millisecond
  // more is no longer covered and needs a fresh round on top of the incremental one.
  auto wider = outlook_changes_sync(state_, endpoints_, acct, "2024-03-02T00:00:00Z", "2024-04-07T00:00:00.001Z",
                                    cursor);
  ASSERT_TRUE(wider) << wider.error();
  EXPECT_EQ((*wider)["scopes"].size(), 1u);
  // Incremental x3, fresh f1 and f2, then x2 from the removal check.
  std::vector<std::string> ids;
  for (const auto& e : (*wider)["events"]) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"x3", "f1", "f2", "x2"}));

  // A lost sync state is recovered by a fresh round.
  for (const char* answer : {"gone", "resync"}) {
    incremental_answer = answer;
    auto third = outlook_changes_sync(state_, endpoints_, acct, "2024-03-02T00:00:00Z", "2024-03-09T00:00:00Z", cursor);
    ASSERT_TRUE(third) << third.error();
    // The recovered window is built from this request and not from the stored one: it starts on
    // March 2, and March 9 plus 30 days gives April 8.
    EXPECT_EQ(json_text((*third)["scopes"]), R"([{"calendarId":"outlook:a@b.c:cal+1","timeMin":)"
                                             R"("2024-03-02T00:00:00.000Z","timeMax":"2024-04-08T00:00:00.000Z"}])")
        << answer;
  }
}

// A calendar list or an event page that can't be read is an error. Read as an empty list, it
// would end a calendar the account still has (an all-time scope, and the page drops its events)
// or empty the window of one.
TEST_F(ProviderTest, OutlookAnswersThatCannotBeReadAreErrorsNeverEmptyLists) {
  const std::string acct = "outlook:a@b.c";
  store_tokens("microsoft", "local", acct, tokens_expiring_in(3600));
  // Lies under the Graph base of the fake, so the link itself is acceptable and the cases fail
  // only for the reason they name.
  const std::string delta_link = graph() + "/me/calendars/c1/calendarView/delta?deltatoken=1";
  const std::string list = R"({"value":[{"id":"c1"}]})";
  const std::string view = R"({"value":[{"id":"e1"}]})";
  const std::string delta = R"({"value":[{"id":"e1"}],"@odata.deltaLink":")" + delta_link + "\"}";
  const std::string missing_value = "microsoft_calendars_parse_failed:missing field `value`";
  const struct {
    const char* what;
    std::string list, view, delta;
    // Views and change feed have separate expectations because they read different pages: a broken
    // view page leaves the change feed at one event, and the other way round.
    std::string views_answer, changes_answer;  // "1 event" when read
  } cases[] = {
      {"whole answers", list, view, delta, "1 event", "1 event"},
      {"a list without value", R"({"@odata.context":"x"})", view, delta, missing_value, missing_value},
      {"a list with a null value", R"({"value":null})", view, delta,
       "microsoft_calendars_parse_failed:invalid type: null, expected a sequence",
       "microsoft_calendars_parse_failed:invalid type: null, expected a sequence"},
      {"a list that is not an object", "[]", view, delta,
       "microsoft_calendars_parse_failed:invalid type: sequence, expected struct",
       "microsoft_calendars_parse_failed:invalid type: sequence, expected struct"},
      // The views read the first list page only; the change feed must have every page.
      {"a list paging off the Graph host",
       R"({"value":[{"id":"c1"}],"@odata.nextLink":"https://elsewhere.example/v1.0/me/calendars?p=2"})", view, delta,
       "1 event", "microsoft_calendars_next_link_off_host"},
      {"a view page without value", list, R"({"@odata.context":"x"})", delta,
       "microsoft_events_parse_failed:missing field `value`", "1 event"},
      {"a delta page without value", list, view, R"({"@odata.deltaLink":")" + delta_link + "\"}", "1 event",
       "microsoft_events_parse_failed:missing field `value`"},
  };
  // The cursor knows another calendar: a list read as empty would give it an all-time scope.
  const std::string cursor = R"({"v":1,"calendars":{"outlook:a@b.c:c0":{"token":")" + graph() +
                             R"(/x","timeMin":"2024-01-01T00:00:00Z","timeMax":"2024-12-01T00:00:00Z"}}})";
  for (const auto& c : cases) {
    // All three routes are set again for each case, and both syncs run against the same list.
    route("/v1.0/me/calendars", 200, c.list);
    route("/v1.0/me/calendars/c1/calendarView", 200, c.view);
    route("/v1.0/me/calendars/c1/calendarView/delta", 200, c.delta);
    auto views = outlook_events_sync(state_, endpoints_, acct, "2024-03-01T00:00:00Z", "2024-03-08T00:00:00Z");
    auto changes =
        outlook_changes_sync(state_, endpoints_, acct, "2024-03-01T00:00:00Z", "2024-03-08T00:00:00Z", cursor);
    // Turns a result into its number of events followed by " event", so counts and error texts can
    // share one column of the table.
    EXPECT_EQ(views ? std::to_string(views->size()) + " event" : views.error(), c.views_answer) << c.what;
    EXPECT_EQ(changes ? std::to_string((*changes)["events"].size()) + " event" : changes.error(), c.changes_answer)
        << c.what;
  }
}

TEST_F(ProviderTest, ChangeFeedValidatesBeforeAnyRequest) {
  struct Case {
    std::string account, min, max;
    // Without a value it stands for a first sync that has no cursor yet.
    std::optional<std::string> cursor;
    const char* error;
  } cases[] = {
      {"Outlook:a@b.c", "2024-03-01T00:00:00Z", "2024-03-02T00:00:00Z", std::nullopt, "microsoft_bad_account"},
      {"google:a@b.c", "2024-03-01T00:00:00Z", "2024-03-02T00:00:00Z", std::nullopt, "microsoft_bad_account"},
      {"outlook:" + std::string(505, 'a'), "2024-03-01T00:00:00Z", "2024-03-02T00:00:00Z", std::nullopt,
       "microsoft_bad_account"},
      {"outlook:a", "2024-03-01T00:00:00Z", "2024-03-01T00:00:00Z", std::nullopt, "microsoft_bad_window"},
      {"outlook:a", "2024-03-01T00:00:00Z", "soon", std::nullopt, "microsoft_bad_window"},
      {"outlook:a", "2024-03-01T00:00:00Z", "2024-03-02T00:00:00Z", std::string(262145, ' '), "microsoft_bad_cursor"},
      // Reaching the token step proves the checks passed.
      {"outlook:", "2024-03-01t00:00:00Z", "2024-03-02 00:00:00+01:00", std::string(262144, ' '),
       "outlook_calendar_missing_tokens:reconnect_outlook_account"},
  };
  for (const auto& c : cases) {
    auto r = outlook_changes_sync(state_, endpoints_, c.account, c.min, c.max, c.cursor);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << c.account << " " << c.max;
  }
  // Even the case that passes the checks sends nothing, since it stops at the missing tokens.
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(ProviderTest, BookingTokenPublishing) {
  const std::string acct = "google:a@b.c";
  // Runs before sign_in(): the session is checked first, ahead of the tokens, which are missing as
  // well at this point.
  EXPECT_EQ(publish_booking_token(state_, endpoints_, acct).error(), "sign_in_required");
  sign_in("u1");
  // The trailing slashes have to be removed before the function path is appended, otherwise the
  // request would miss the route below.
  state_.config.cloud_url = fake_->origin() + "//";
  std::string posted;
  // Read by the route's function through a reference, so changing it later changes the server's
  // next answer without a new route.
  int status = 204;
  route("/functions/v1/manage-integration", [&](const FakeRequest& r) {
    posted = r.body;
    EXPECT_EQ(r.headers.at("authorization"), "Bearer cloud-token");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    return json(status, status == 204 ? "" : R"({"error":"nope"})");
  });
  EXPECT_EQ(publish_booking_token(state_, endpoints_, acct).error(),
            "google_calendar_missing_tokens:reconnect_google_account");
  // The access token is good for another 999 seconds but has no refresh token, and that alone
  // makes the account need a reconnect.
  store_tokens("google", "u1", acct, R"({"access_token":"ga","expires_at":)" + std::to_string(unix_now_secs() + 999) + "}");
  EXPECT_EQ(publish_booking_token(state_, endpoints_, acct).error(), "google_calendar_needs_reconnect");
  // Shows that the failed attempts so far were stopped before anything was sent to the cloud.
  EXPECT_TRUE(posted.empty());

  // With 999 seconds left the token needs no refresh. None could succeed here either, because this
  // test has no route for a token endpoint.
  std::string record = R"({"access_token":"ga","refresh_token":"gr","expires_at":)" +
                       std::to_string(unix_now_secs() + 999) + "}";
  store_tokens("google", "u1", acct, record);
  auto ok = publish_booking_token(state_, endpoints_, acct);
  ASSERT_TRUE(ok) << ok.error();
  // The body is compared as text, with its keys in alphabetical order, and the expiry is read back
  // from the stored entry because it was computed from the clock.
  EXPECT_EQ(posted, R"({"access_token":"ga","expires_at":)" + std::to_string(*stored("google", "u1", acct)->expires_at) +
                        R"(,"provider":"google_calendar","refresh_token":"gr"})");
  // A refusal by the cloud is passed on with the body of its answer behind the error code.
  status = 401;
  EXPECT_EQ(publish_booking_token(state_, endpoints_, acct).error(),
            R"(integration_supabase_upsert_failed:{"error":"nope"})");
  // Without a scheme the address can't be parsed, so publishing ends with an error about the
  // configured URL and not about the connection.
  state_.config.cloud_url = "backend";
  EXPECT_EQ(publish_booking_token(state_, endpoints_, acct).error().rfind("integration_supabase_url_invalid:", 0), 0u);
}

}  // namespace
}  // namespace tevra::calendar
