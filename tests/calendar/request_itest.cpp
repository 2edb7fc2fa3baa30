// The checked request routine and the ICS feed flow against a loopback HTTPS peer.
#include <gtest/gtest.h>

#include "calendar/cal_http.h"
#include "calendar/ics_feed.h"
#include "calendar/secrets.h"
#include "mail/auth/keychain.h"
#include "peers/calendar_fake.h"
#include "peers/oauth_fake.h"
#include "platform/secret_backend.h"
#include "shared/app_state.h"

namespace tevra::calendar {
namespace {

using test::FakeRequest;
using test::FakeResponse;
using test::HttpsFake;

// An empty location still adds the header, with an empty value, which is a different case from an
// answer with no Location at all.
FakeResponse redirect(int status, std::string location) {
  FakeResponse r;
  r.status = status;
  r.content_type = "text/plain";
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

FakeResponse text(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/calendar";
  return r;
}

// Each test starts its own loopback peer with a handler, sends requests through `get`, and judges
// the returned result or the requests the peer recorded. Peer trust is set up before the first TLS
// connection.
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override { test::trust_calendar_test_peers(); }

  // A failed start is recorded with EXPECT because the fatal ASSERT form needs a function
  // returning void; the caller then receives null.
  std::unique_ptr<HttpsFake> start(HttpsFake::Handler handler) {
    auto fake = HttpsFake::start(std::move(handler));
    EXPECT_TRUE(fake) << fake.error();
    return fake ? std::move(*fake) : nullptr;
  }

  // A URL that `parse_url` refuses comes back through the same error channel as a failed request,
  // so tests can compare one error text. Method, depth and body are all set so that a redirect
  // test can see whether they survive each hop.
  Result<CalendarResponse> get(const std::string& url, std::optional<CaldavAuth> auth = std::nullopt) {
    auto u = parse_url(url);
    if (!u) return fail(u.error());
    CaldavRequest req;
    req.method = "PROPFIND";
    req.url = *u;
    req.auth = std::move(auth);
    req.depth = "0";
    req.body = "<x/>";
    return caldav_request(CalendarHttpClient{}, req);
  }
};

TEST_F(RequestTest, FollowsFiveRedirectsAndRefusesTheSixth) {
  // The path is the hop number. From /1 the answers are 307, 303, 307, 303, 307 and then 207 at
  // /6, so both redirect codes occur in one chain.
  auto fake = start([&](const FakeRequest& r) {
    int hop = std::stoi(r.path.substr(1));
    if (hop < 6) return redirect(hop % 2 ? 307 : 303, "/" + std::to_string(hop + 1));
    return text(207, "done");
  });
  auto five = get(fake->origin() + "/1");  // 1→2→…→6: five redirects
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->status, 207);
  EXPECT_EQ(five->final_url.text, fake->origin() + "/6");
  auto reqs = fake->requests();
  // Counted before the second chain starts, so these are exactly the requests for /1 to /6.
  ASSERT_EQ(reqs.size(), 6u);
  for (const auto& r : reqs) {
    // HTTP clients commonly turn a 303 into a GET, which would lose the PROPFIND and its body.
    EXPECT_EQ(r.method, "PROPFIND");  // also after 303
    EXPECT_EQ(r.body, "<x/>");
    EXPECT_EQ(r.headers.at("depth"), "0");
    EXPECT_EQ(r.headers.at("content-type"), "application/xml; charset=utf-8");
  }
  // Starting at /0 makes the chain one hop longer: the answer from /5 is the sixth redirect and is
  // refused, though /6 would have replied.
  auto six = get(fake->origin() + "/0");
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), "caldav_too_many_redirects");
}

TEST_F(RequestTest, RedirectPolicy) {
  // Declared before the handler, which captures it by reference. The port is known only once the
  // peer runs, so the value is filled in after the start and before the first request.
  std::string origin;
  auto fake = start([&](const FakeRequest& r) {
    if (r.path == "/plain") return redirect(302, "http://127.0.0.1/feed");
    if (r.path == "/none") return text(301, "");
    // An empty Location resolves to the URL just requested, so the same 308 repeats until the
    // redirect limit ends it.
    if (r.path == "/loop") return redirect(308, "");
    // Takes the port after the last colon and pairs it with another host name. The same peer
    // answers, but to the client it is a different site.
    if (r.path == "/other-site") return redirect(302, "https://localhost:" + origin.substr(origin.rfind(':') + 1) + "/landing");
    if (r.path == "/same-site") return redirect(302, "/landing");
    // Echoes the credentials it received, so the response body shows whether they survived the
    // redirect.
    return text(200, r.headers.count("authorization") ? r.headers.at("authorization") : "none");
  });
  origin = fake->origin();
  struct Case {
    const char* path;
    const char* answer;  // error text, or the body the landing page echoed
  } cases[] = {
      {"/plain", "caldav_insecure_url:https_required"},
      {"/none", "caldav_redirect_without_location"},
      {"/loop", "caldav_too_many_redirects"},
      {"/same-site", "Basic YWxpY2U6cHc="},
      {"/other-site", "none"},
  };
  for (const auto& c : cases) {
    // The credentials name the host 127.0.0.1. They reach /landing when the redirect stays there,
    // and are dropped when it leads to localhost.
    auto r = get(origin + c.path, CaldavAuth{"127.0.0.1", "alice", "pw"});
    EXPECT_EQ(r ? r->body : r.error(), c.answer) << c.path;
  }
  // Empty credentials send no header at all.
  auto anonymous = get(origin + "/same-site", CaldavAuth{"127.0.0.1", "", ""});
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->body, "none");
}

TEST_F(RequestTest, BodyLimitAndLossyText) {
  auto fake = start([](const FakeRequest& r) {
    if (r.path == "/exact") return text(200, std::string(kCalendarBodyLimit, 'a'));
    if (r.path == "/over") return text(200, std::string(kCalendarBodyLimit + 1, 'a'));
    if (r.path == "/over-undeclared") {
      FakeResponse undeclared = text(200, std::string(kCalendarBodyLimit + 1, 'a'));
      // The empty value leaves the client without a usable length, so the limit has to be enforced
      // while the body is being read.
      undeclared.headers.emplace_back("Content-Length", "");
      return undeclared;
    }
    return text(200, "caf\xe9");
  });
  auto exact = get(fake->origin() + "/exact");
  ASSERT_TRUE(exact) << exact.error();
  // The limit is inclusive: a body of exactly this size is accepted whole.
  EXPECT_EQ(exact->body.size(), kCalendarBodyLimit);
  // A declared length over the limit is refused before reading, and named.
  auto over = get(fake->origin() + "/over");
  ASSERT_FALSE(over);
  // The number is the declared length, one byte above the limit of 33554432.
  EXPECT_EQ(over.error(), "caldav_response_too_large:33554433");
  auto undeclared = get(fake->origin() + "/over-undeclared");
  ASSERT_FALSE(undeclared);
  // Without a declared length the full size is unknown, so the error names the limit that was
  // passed instead.
  EXPECT_EQ(undeclared.error(), "caldav_response_too_large:over_33554432");
  auto latin = get(fake->origin() + "/latin1");
  ASSERT_TRUE(latin);
  // A lone 0xE9 byte is not valid UTF-8. It becomes the replacement character U+FFFD, three bytes
  // long, and the response still succeeds.
  EXPECT_EQ(latin->body, "caf\xEF\xBF\xBD");
}

TEST_F(RequestTest, UnreachablePeerIsARequestFailure) {
  CalendarHttpClient client;
  // Bounds the test's duration where a connection attempt hangs instead of being refused at once.
  client.connect_timeout = std::chrono::milliseconds(2000);
  CaldavRequest req;
  req.url = *parse_url("https://127.0.0.1:1/");
  auto r = caldav_request(client, req);
  ASSERT_FALSE(r);
  // Only the prefix is compared, since the detail after the colon can vary with the platform.
  EXPECT_EQ(r.error().rfind("caldav_request_failed:", 0), 0u) << r.error();
}

class FeedTest : public RequestTest {
 protected:
  void SetUp() override {
    // The override replaces the base version, so without this call the loopback peers would not be
    // trusted.
    RequestTest::SetUp();
    // A fresh in-memory store for each test keeps feeds from leaking between tests and leaves the
    // system keychain alone.
    set_secret_backend(make_memory_secret_backend());
    state_.config.keychain_service = "test.calendar";
  }
  AppState state_;
};

TEST_F(FeedTest, SaveFetchDelete) {
  auto fake = start([](const FakeRequest& r) {
    if (r.path == "/team.ics") return text(200, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
    if (r.path == "/empty.ics") return text(200, "");
    if (r.path == "/login.ics") return text(200, "<!DOCTYPE html>\n<html><body>Sign in</body></html>");
    if (r.path == "/cut.ics") return text(200, "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Pla");
    if (r.path == "/moved.ics") return redirect(301, "http://127.0.0.1/team.ics");
    return text(404, "no");
  });
  std::string host = fake->origin().substr(8);
  auto id = ics_save_feed(state_, "webcal://" + host + "/team.ics");
  ASSERT_TRUE(id) << id.error();
  // The https form with blanks around it must give the same id as the webcal form, so saving a
  // feed again does not create a second one.
  auto same = ics_save_feed(state_, " https://" + host + "/team.ics ");
  ASSERT_TRUE(same);
  EXPECT_EQ(*id, *same);
  auto body = ics_fetch(state_, *id);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
  EXPECT_EQ(fake->requests().back().headers.count("authorization"), 0u);

  struct Case {
    const char* path;
    const char* answer;
  } cases[] = {
      // An answer that is not a whole calendar would read as a feed without events.
      {"/empty.ics", "ics_fetch_failed:empty_body"},
      {"/login.ics", "ics_fetch_failed:not_icalendar"},
      {"/cut.ics", "ics_fetch_failed:incomplete"},
      {"/moved.ics", "caldav_insecure_url:https_required"},
      {"/gone.ics", "ics_fetch_failed:404"},
  };
  for (const auto& c : cases) {
    // Saving succeeds for all of these paths; the bad answer shows up only on fetch. The refused
    // redirect keeps the request routine's own error text, without the feed prefix.
    auto feed = ics_save_feed(state_, fake->origin() + c.path);
    ASSERT_TRUE(feed);
    auto r = ics_fetch(state_, *feed);
    EXPECT_EQ(r ? *r : r.error(), c.answer) << c.path;
  }

  ASSERT_TRUE(ics_delete_feed(state_, *id));
  // Deleting a feed that is already gone counts as success.
  ASSERT_TRUE(ics_delete_feed(state_, *id));
  auto missing = ics_fetch(state_, *id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "ics_feed_missing:reconnect_feed");
}

TEST_F(FeedTest, FeedsBelongToTheirOwner) {
  // Saved while no session is set, so the entry does not belong to user-1, who signs in next.
  auto saved = ics_save_feed(state_, "https://cal.example.com/feed.ics");
  ASSERT_TRUE(saved);
  {
    // The inner scope releases the session before the fetch, whose result depends on the signed-in
    // user.
    auto lock = state_.session.lock();
    ASSERT_TRUE(lock);
    **lock = AuthSession{"token", std::nullopt, AuthUser{"user-1", std::nullopt}, std::nullopt};
  }
  auto r = ics_fetch(state_, *saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ics_feed_missing:reconnect_feed");
  // A stored text that is not a feed record reads as missing too.
  ASSERT_TRUE(write_keychain_secret("test.calendar", calendar_entry_name("ics", "user-1", "broken"), "{\"url\":"));
  // The broken entry sits under user-1's own name, so this failure comes from its cut-off JSON and
  // not from ownership.
  EXPECT_EQ(ics_fetch(state_, "broken").error(), "ics_feed_missing:reconnect_feed");
  EXPECT_EQ(ics_save_feed(state_, "http://cal.example.com/feed.ics").error(), "caldav_insecure_url:https_required");
}

}  // namespace
}  // namespace tevra::calendar
