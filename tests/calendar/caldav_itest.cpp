// CalDAV discovery, stored logins and event reports against a real Radicale server.
#include <gtest/gtest.h>

#include "calendar/cal_http.h"
#include "calendar/caldav.h"
#include "peers/calendar_fake.h"
#include "peers/radicale.h"
#include "platform/secret_backend.h"
#include "shared/app_state.h"

namespace tevra::calendar {
namespace {

// The CalDAV client is run end to end against one server process shared by the suite.
// SetUpTestSuite fills alice's account with three collections and two events, which the tests only
// read. Each test starts with its own AppState and an empty in-memory secret store, so a login
// must be saved before caldav_events_sync can find it by server and user. event() writes a
// one-hour event with the CRLF line ends that iCalendar requires.
std::string event(const std::string& uid, const std::string& start, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:" + start + "\r\nDURATION:PT1H\r\nSUMMARY:" + summary +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

class RadicaleTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The test peers have to be trusted before anything connects to
  // the server.
  static void SetUpTestSuite() {
    test::trust_calendar_test_peers();
    auto started = peers::Radicale::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    // The padded name and the eight-digit colour are there to be tidied by discovery. VEVENT
    // beside VTODO is enough to count as an event calendar.
    ASSERT_TRUE(server_->add_calendar("alice", "work",
                                      R"({"tag": "VCALENDAR", "D:displayname": " Work ", )"
                                      R"("C:supported-calendar-component-set": "VEVENT,VTODO", )"
                                      R"("ICAL:calendar-color": "#FF0000FF"})"));
    ASSERT_TRUE(server_->add_calendar("alice", "tasks",
                                      R"({"tag": "VCALENDAR", "C:supported-calendar-component-set": "VTODO"})"));
    // Without a tag this is a plain collection, which discovery must skip for its type and not for
    // its components.
    ASSERT_TRUE(server_->add_calendar("alice", "notes", R"({})"));
    // The first event, on 5 March, falls inside the range of 1 to 8 March queried below; the
    // second, on 1 April, falls outside.
    ASSERT_TRUE(server_->add_event("alice", "work", "in.ics", event("in-range", "20240305T100000Z", "Inside")));
    ASSERT_TRUE(server_->add_event("alice", "work", "out.ics", event("out-of-range", "20240401T100000Z", "Later")));
  }
  // A static member would otherwise keep the server object until the program exits.
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // The in-memory store keeps the tests away from the system's real keychain.
    set_secret_backend(make_memory_secret_backend());
    state_.config.keychain_service = "test.calendar";
  }

  static std::unique_ptr<peers::Radicale> server_;
  AppState state_;
};
std::unique_ptr<peers::Radicale> RadicaleTest::server_;

TEST_F(RadicaleTest, DiscoversOnlyEventCalendars) {
  auto cals = caldav_discover(server_->origin(), "alice", "alice-pw");
  ASSERT_TRUE(cals) << cals.error();
  // Work alone is left: tasks lacks VEVENT and notes isn't a calendar.
  ASSERT_EQ(cals->size(), 1u);
  EXPECT_EQ((*cals)[0].url, server_->origin() + "/alice/work/");
  EXPECT_EQ((*cals)[0].name, "Work");
  // The last two digits, the alpha part of #FF0000FF, are cut off.
  EXPECT_EQ((*cals)[0].color, "#FF0000");
}

TEST_F(RadicaleTest, WrongPasswordIsAnAuthFailure) {
  auto cals = caldav_discover(server_->origin() + "/", "alice", "wrong");
  ASSERT_FALSE(cals);
  EXPECT_EQ(cals.error(), "caldav_auth_failed:check_username_password");
}

TEST_F(RadicaleTest, AnotherUserSeesNoCalendarsOfAlice) {
  auto cals = caldav_discover(server_->origin(), "bob", "bob-pw");
  // Bob's login is valid, so having no calendars is a success with an empty list and not an error.
  ASSERT_TRUE(cals) << cals.error();
  EXPECT_TRUE(cals->empty());
}

TEST_F(RadicaleTest, SavedLoginReadsEventsOfTheRange) {
  std::string server = server_->origin();
  auto key = caldav_save_credentials(state_, server, "alice", "alice-pw");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->size(), 16u);
  // Saved under another spelling of the same address.
  auto events = caldav_events_sync(state_, server + "/", "alice", server + "/alice/work/", "2024-03-01T00:00:00Z",
                                   "2024-03-08T00:00:00.500Z");
  ASSERT_TRUE(events) << events.error();
  // The range end has fractional seconds, which must be accepted; the April event must not be
  // returned.
  ASSERT_EQ(events->size(), 1u);
  const Json& e = (*events)[0];
  EXPECT_EQ(e["calendarId"], server + "/alice/work/");
  EXPECT_EQ(e["url"], server + "/alice/work/in.ics");
  // The etag keeps its double quotes, which are part of its value.
  EXPECT_NE(e["etag"].get<std::string>().find('"'), std::string::npos);
  std::string ics = e["ics"];
  EXPECT_NE(ics.find("UID:in-range"), std::string::npos);
  // First and last occurrence coincide, so the object holds exactly one event.
  EXPECT_EQ(ics.find("BEGIN:VEVENT"), ics.rfind("BEGIN:VEVENT"));
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  // The full key list is compared, so an added or dropped field fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"calendarId", "etag", "ics", "url"}));

  // A changed password answers the reconnect text.
  ASSERT_TRUE(caldav_save_credentials(state_, server, "alice", "stale"));
  // Saving the stale password succeeded, so a save doesn't test the login; the refusal only shows
  // on the next read. Its code asks to reconnect the account, unlike the one from discovery.
  auto refused = caldav_events_sync(state_, server, "alice", server + "/alice/work/", "2024-03-01T00:00:00Z",
                                    "2024-03-08T00:00:00Z");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "caldav_auth_failed:reconnect_account");

  // Deleting with a trailing slash must remove the login saved without one, or the next read would
  // still find it.
  ASSERT_TRUE(caldav_delete_credentials(state_, server + "/", "alice"));
  auto gone = caldav_events_sync(state_, server, "alice", server + "/alice/work/", "2024-03-01T00:00:00Z",
                                 "2024-03-08T00:00:00Z");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "caldav_missing_credentials:reconnect_account");
}

TEST_F(RadicaleTest, ARangeWithoutEventsIsAnEmptyAnswer) {
  std::string server = server_->origin();
  ASSERT_TRUE(caldav_save_credentials(state_, server, "alice", "alice-pw"));
  auto events = caldav_events_sync(state_, server, "alice", server + "/alice/work/", "2023-01-01T00:00:00Z",
                                   "2023-01-08T00:00:00Z");
  ASSERT_TRUE(events) << events.error();
  // An empty result is a JSON array and not null.
  EXPECT_EQ(json_text(*events), "[]");
}

TEST_F(RadicaleTest, MissingCalendarIsAReportFailure) {
  std::string server = server_->origin();
  ASSERT_TRUE(caldav_save_credentials(state_, server, "alice", "alice-pw"));
  auto r = caldav_events_sync(state_, server, "alice", server + "/alice/nothing-here/", "2024-03-01T00:00:00Z",
                              "2024-03-08T00:00:00Z");
  ASSERT_FALSE(r);
  // The login is valid and only the collection is missing. The prefix alone is compared, as the
  // detail after it may vary.
  EXPECT_EQ(r.error().rfind("caldav_report_failed:", 0), 0u) << r.error();
}

}  // namespace
}  // namespace tevra::calendar
