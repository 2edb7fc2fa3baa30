// Calendar command bodies through their argument readers, without network: stored logins and
// feeds per owner, the checks made before any request, and the signed-out behaviour.
#include <gtest/gtest.h>

#include "mail/auth/keychain.h"
#include "platform/secret_backend.h"
#include "support/test_app.h"

namespace tevra::commands {
// Calls the calendar commands with input that ends before a network request and compares each
// answer as text. The fixture gives every test an empty in-memory secret store and removes the
// client ids, and answer() folds results and errors into one string so that a table can hold
// either. Which error comes back shows how far a command got through its checks, and the login
// test uses this to prove that a stored entry was found or not. Entries belong to an owner, so
// signing in or out changes which ones are visible.
boost::asio::awaitable<Result<Json>> calendar_google_oauth_start(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_google_publish_booking_token(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_outlook_oauth_start(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_outlook_changes_sync(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_outlook_events_sync(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_caldav_discover(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_caldav_save_credentials(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_caldav_delete_credentials(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_caldav_events_sync(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_ics_save_feed(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_ics_delete_feed(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> calendar_ics_fetch(ipc::Invocation inv);
}  // namespace tevra::commands

namespace tevra {
namespace {

using namespace commands;

class CalendarCommands : public ::testing::Test {
 protected:
  // The client ids are removed so that the sign-in commands stop at their missing-id answers,
  // whatever the app's settings start with.
  void SetUp() override {
    set_secret_backend(make_memory_secret_backend());
    app_.state().config.keychain_service = "test.calendar";
    app_.state().config.calendar_microsoft_client_id.reset();
    app_.state().config.calendar_google_client_id.reset();
  }
  // A result is written as JSON, so a string keeps its quotes and a 16-character id comes back as
  // 18 characters, while null becomes the word null. An error comes back as it is, without quotes.
  std::string answer(const test::TestApp::Body& body, const std::string& name, Json args) {
    auto r = app_.call(body, name, std::move(args));
    return r ? json_text(*r) : r.error();
  }
  test::TestApp app_;
};

TEST_F(CalendarCommands, CaldavLoginsAreKeyedByNormalisedAddressUserAndOwner) {
  const std::string server = "dav.example.com/dav";
  std::string key = answer(calendar_caldav_save_credentials, "calendar_caldav_save_credentials",
                           {{"serverUrl", server}, {"username", "alice"}, {"password", "one"}});
  ASSERT_EQ(key.size(), 18u) << key;  // a 16-character JSON string
  // The leading space, the explicit scheme and the capital letters in the host make no difference,
  // and neither does the new password: the key is the same.
  EXPECT_EQ(answer(calendar_caldav_save_credentials, "calendar_caldav_save_credentials",
                   {{"serverUrl", " https://DAV.example.com/dav"}, {"username", "alice"}, {"password", "two"}}),
            key);

  // timeMin carries +02:00 instead of Z, so a call that passes all the earlier checks still stops
  // at the time check and sends nothing.
  auto sync = [&](const std::string& user, const std::string& calendar) {
    return answer(calendar_caldav_events_sync, "calendar_caldav_events_sync",
                  {{"serverUrl", "https://dav.example.com/dav"},
                   {"username", user},
                   {"calendarUrl", calendar},
                   {"timeMin", "2024-03-01T08:00:00+02:00"},
                   {"timeMax", "2024-03-08T08:00:00Z"}});
  };
  // With a stored login the time check is the next step, so it proves the login was found.
  EXPECT_EQ(sync("alice", "https://www.example.com/cal/"), "caldav_time_not_utc:2024-03-01T08:00:00+02:00");
  // User names are matched with their case, so Alice has no login although alice does.
  EXPECT_EQ(sync("Alice", "https://dav.example.com/cal/"), "caldav_missing_credentials:reconnect_account");
  EXPECT_EQ(sync("alice", "https://dav.example.org/cal/"), "caldav_calendar_host_mismatch:reconnect_account");
  EXPECT_EQ(sync("alice", "http://dav.example.com/cal/"), "caldav_insecure_url:https_required");

  // The login was saved with nobody signed in, so user-1 cannot see it. After sign_out() it is
  // found again, as the check after the loop shows.
  app_.sign_in("user-1");
  EXPECT_EQ(sync("alice", "https://dav.example.com/cal/"), "caldav_missing_credentials:reconnect_account");
  app_.sign_out();

  // Deleting an entry that does not exist also answers null, the first time and when repeated.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(answer(calendar_caldav_delete_credentials, "calendar_caldav_delete_credentials",
                     {{"serverUrl", "https://dav.example.com/dav/"}, {"username", "alice"}}),
              "null");
  }
  // "/dav/" and "/dav" are different paths, so the first entry is still there.
  EXPECT_EQ(sync("alice", "https://dav.example.com/cal/"), "caldav_time_not_utc:2024-03-01T08:00:00+02:00");
  EXPECT_EQ(answer(calendar_caldav_delete_credentials, "calendar_caldav_delete_credentials",
                   {{"serverUrl", "https://dav.example.com/dav"}, {"username", "alice"}}),
            "null");
  EXPECT_EQ(sync("alice", "https://dav.example.com/cal/"), "caldav_missing_credentials:reconnect_account");
}

// The rows also fix which check comes first. The Outlook events row passes "x" and "y" as times,
// yet the answer is about missing tokens, so the tokens are looked up before the times are judged.
// Deleting an unknown feed is the one row that succeeds.
TEST_F(CalendarCommands, AnswersBeforeAnyRequest) {
  struct Case {
    test::TestApp::Body body;
    const char* name;
    Json args;
    const char* answer;
  } cases[] = {
      {calendar_caldav_discover, "calendar_caldav_discover",
       {{"serverUrl", " "}, {"username", "a"}, {"password", "b"}}, "caldav_url_empty"},
      {calendar_caldav_discover, "calendar_caldav_discover",
       {{"serverUrl", "http://dav.example.com"}, {"username", "a"}, {"password", "b"}},
       "caldav_insecure_url:https_required"},
      {calendar_ics_save_feed, "calendar_ics_save_feed", {{"url", "http://cal.example.com/x.ics"}},
       "caldav_insecure_url:https_required"},
      {calendar_ics_fetch, "calendar_ics_fetch", {{"feedId", "never-saved"}}, "ics_feed_missing:reconnect_feed"},
      {calendar_ics_delete_feed, "calendar_ics_delete_feed", {{"feedId", "never-saved"}}, "null"},
      {calendar_outlook_changes_sync, "calendar_outlook_changes_sync",
       {{"accountId", "google:a"}, {"timeMin", "x"}, {"timeMax", "y"}, {"cursor", nullptr}}, "microsoft_bad_account"},
      {calendar_outlook_events_sync, "calendar_outlook_events_sync",
       {{"accountId", "outlook:a@b.c"}, {"timeMin", "x"}, {"timeMax", "y"}},
       "outlook_calendar_missing_tokens:reconnect_outlook_account"},
      {calendar_google_publish_booking_token, "calendar_google_publish_booking_token", {{"accountId", "google:a"}},
       "sign_in_required"},
      {calendar_outlook_oauth_start, "calendar_outlook_oauth_start", Json::object(),
       "missing_microsoft_client_id:set TEVRA_CALENDAR_MICROSOFT_CLIENT_ID"},
      {calendar_google_oauth_start, "calendar_google_oauth_start", Json::object(),
       "missing_google_client_id:set TEVRA_CALENDAR_GOOGLE_CLIENT_ID"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.body, c.name, c.args), c.answer) << c.name;

  // timeMin and timeMax are absent too, but the error names calendarUrl, the first one missing.
  auto missing = app_.call(calendar_caldav_events_sync, "calendar_caldav_events_sync",
                           {{"serverUrl", "https://d.example.com"}, {"username", "a"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("invalid args `calendarUrl` for command `calendar_caldav_events_sync`", 0), 0u)
      << missing.error();
}

// Capital letters in the host are lowered, port 443 is dropped even when written 0443, and 8443 is
// kept. A backslash becomes a slash in the path but stays as it is in the query. A host with
// non-ASCII letters is stored in its xn-- form, whether typed directly or percent-encoded.
TEST_F(CalendarCommands, FeedIdsAreStableAcrossSpellings) {
  // Spellings that the URL standard reads as one address give one feed id and store that address.
  struct Case {
    const char* typed;
    const char* stored;
  } cases[] = {
      {"webcal://Cal.Example.com/t.ics", "https://cal.example.com/t.ics"},
      {"https://cal.example.com/t.ics", "https://cal.example.com/t.ics"},
      {"https://cal.example.com:443/t.ics", "https://cal.example.com/t.ics"},
      {"cal.example.com:0443/t.ics", "https://cal.example.com/t.ics"},
      {"cal.example.com\\t.ics", "https://cal.example.com/t.ics"},
      {"https://cal.example.com:8443/t.ics", "https://cal.example.com:8443/t.ics"},
      {"B\u00fccher.example/t.ics", "https://xn--bcher-kva.example/t.ics"},
      {"https://b%C3%BCcher.example/t.ics", "https://xn--bcher-kva.example/t.ics"},
      {"https://cal.example.com/a\\b?q=\\", "https://cal.example.com/a/b?q=\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    std::string id = answer(calendar_ics_save_feed, "calendar_ics_save_feed", {{"url", c.typed}});
    ASSERT_EQ(id.size(), 18u) << id;
    // id still has its JSON quotes, so substr(1, 16) takes the 16 characters between them. The
    // entry name puts the owner, here "local", before the id.
    auto secret = read_keychain_secret("test.calendar", "calendar_ics_local_" + id.substr(1, 16));
    // There are two things to rule out before the value is read: the lookup itself failing, and a
    // lookup that worked but found no entry.
    ASSERT_TRUE(secret && *secret);
    EXPECT_EQ(Json::parse(**secret)["url"], c.stored);
  }
  // CalDAV logins follow the same reading: the default port names the same account.
  Json login = {{"serverUrl", "https://dav.example.com/dav"}, {"username", "u"}, {"password", "p"}};
  const std::string plain = answer(calendar_caldav_save_credentials, "calendar_caldav_save_credentials", login);
  // 443 is the default port for https, so the key must equal the one saved without a port.
  login["serverUrl"] = "https://dav.example.com:443/dav";
  EXPECT_EQ(answer(calendar_caldav_save_credentials, "calendar_caldav_save_credentials", login), plain);
  // The escapes stand for the bytes C3 28. C3 opens a two-byte UTF-8 sequence and 28 cannot
  // continue it, so the host cannot be converted and the answer is an error instead of an id.
  EXPECT_EQ(answer(calendar_ics_save_feed, "calendar_ics_save_feed", {{"url", "https://%C3%28.example/t.ics"}}),
            "caldav_url_invalid:invalid international domain name");
}

}  // namespace
}  // namespace tevra
