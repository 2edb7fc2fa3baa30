// Discovery paths that Radicale doesn't take: failed or redirected probes, fallbacks, off-site
// hrefs and broken listings, against a scripted loopback HTTPS server.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "shared/app_state.h"
#include "calendar/caldav.h"
#include "peers/calendar_fake.h"
#include "peers/oauth_fake.h"
#include "platform/secret_backend.h"

namespace tevra::calendar {
namespace {

using test::FakeRequest;
using test::FakeResponse;

// Labels the body as XML even when a case sends an HTML page, so cases differ in status and body
// and never in the declared type.
FakeResponse xml(int status, const std::string& body) {
  FakeResponse r;
  r.status = status;
  r.body = body;
  r.content_type = "application/xml";
  return r;
}

// Declares the prefixes d and c on the root, so the fragments passed in can use both without
// declaring them. The XML declaration in front is 21 characters long, a length the document-type
// case further down relies on when it cuts it off.
std::string ms(const std::string& inner) {
  return R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)" + inner +
         "</d:multistatus>";
}
// The href goes in unescaped and may be a path, a relative reference or a full URL, which is how
// the tests steer discovery to the next step or off the site.
std::string principal(const std::string& href) {
  return ms("<d:response><d:href>/</d:href><d:propstat><d:prop><d:current-user-principal><d:href>" + href +
            "</d:href></d:current-user-principal></d:prop></d:propstat></d:response>");
}
std::string home(const std::string& href) {
  return ms("<d:response><d:href>/p/</d:href><d:propstat><d:prop><c:calendar-home-set><d:href>" + href +
            "</d:href></c:calendar-home-set></d:prop></d:propstat></d:response>");
}
// Marks the href as both a collection and a calendar and gives no other property, so the URL is
// the one thing the tests can expect back.
std::string listing(const std::string& href) {
  return ms("<d:response><d:href>" + href +
            "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype>"
            "</d:prop></d:propstat></d:response>");
}

// Routes by method and path: "PROPFIND /x".
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::trust_calendar_test_peers();
    auto fake = test::HttpsFake::start([this](const FakeRequest& r) {
      // The lock stays held while the route's function runs, so such a function must not call
      // route(): the mutex is not recursive and the request would hang.
      std::lock_guard lock(mutex_);
      // Routes are found by path alone. A probe and a listing sent to the same path are told apart
      // inside the route's function, by their depth header. A path without a route answers 404
      // with an HTML page, which is how tests get a failed well-known probe without setting one
      // up.
      auto it = routes_.find(r.path);
      if (it == routes_.end()) return xml(404, "<html>Not Found</html>");
      return it->second(r);
    });
    ASSERT_TRUE(fake) << fake.error();
    fake_ = std::move(*fake);
    origin_ = fake_->origin();
    other_site_ = "https://localhost:" + origin_.substr(origin_.rfind(':') + 1);
  }
  void route(const std::string& path, int status, const std::string& body) {
    std::lock_guard lock(mutex_);
    // Captures status and body by value, because the route is called long after the arguments are
    // gone. Assigning replaces an earlier route for the path, which lets one test change the
    // server between two discoveries.
    routes_[path] = [=](const FakeRequest&) { return xml(status, body); };
  }
  void route(const std::string& path, std::function<FakeResponse(const FakeRequest&)> f) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(f);
  }
  // Folds both outcomes into one string: each calendar URL followed by a semicolon, or the error
  // text. An empty string therefore means discovery succeeded and found no calendars.
  std::string discover(const std::string& path = "/dav/") {
    auto r = caldav_discover(origin_ + path, "alice", "pw");
    if (!r) return r.error();
    std::string out;
    for (const auto& c : *r) out += c.url + ";";
    return out;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : fake_->requests()) out.push_back(r.path);
    return out;
  }

  std::unique_ptr<test::HttpsFake> fake_;
  std::string origin_, other_site_;
  // Guards routes_, which the fake's handler reads while a test may be replacing entries.
  std::mutex mutex_;
  std::map<std::string, std::function<FakeResponse(const FakeRequest&)>> routes_;
};

TEST_F(DiscoveryTest, WellKnownAnswerSkipsTheServerProbe) {
  route("/.well-known/caldav", 207, principal("/p/"));
  route("/p/", 207, home("/cal/"));
  route("/cal/", 207, listing("/cal/work/"));
  EXPECT_EQ(discover(), origin_ + "/cal/work/;");
  // The exact list proves two things at once: the order of the steps, and that /dav/ was not
  // requested although it is the address given to discovery.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/.well-known/caldav", "/p/", "/cal/"}));
  auto reqs = fake_->requests();
  // The probe asks about the resource itself with depth 0, while the listing needs depth 1 to see
  // the calendars below the home.
  EXPECT_EQ(reqs[0].headers.at("depth"), "0");
  EXPECT_EQ(reqs[2].headers.at("depth"), "1");
  // The same three lengths are expected of the body builders in the policy tests, so a changed
  // request body has to be updated in both places.
  EXPECT_EQ(reqs[0].body.size(), 123u);
  EXPECT_EQ(reqs[1].body.size(), 158u);
  EXPECT_EQ(reqs[2].body.size(), 288u);
}

TEST_F(DiscoveryTest, PrincipalOfARedirectedProbeResolvesAgainstTheFinalUrl) {
  route("/.well-known/caldav", [](const FakeRequest&) {
    FakeResponse r = xml(301, "");
    r.headers.emplace_back("Location", "/remote/dav/");
    return r;
  });
  route("/remote/dav/", 207, principal("principals/alice/"));
  // Resolved against /remote/dav/principals/alice/, the two steps up lead to /remote/dav/, and the
  // home becomes /remote/dav/calendars/alice/. Resolving any of these hrefs against /dav/ would
  // hit a path without a route and end in a 404.
  route("/remote/dav/principals/alice/", 207, home("../../calendars/alice/"));
  route("/remote/dav/calendars/alice/", 207, listing("work/"));
  EXPECT_EQ(discover(), origin_ + "/remote/dav/calendars/alice/work/;");
}

TEST_F(DiscoveryTest, FallbacksAndTheirErrors) {
  // Well-known 404 page, then the server URL answers the principal. The found home's listing is
  // read only as a multistatus: an empty one is an empty answer, anything else an error.
  route("/dav/", 207, principal("/p/"));
  route("/p/", 207, home("/cal/"));
  // Kept in a variable because one case sends half of it, as a transfer cut short, and another
  // sends it complete.
  const std::string whole = listing("/cal/work/");
  const struct {
    int status;
    std::string body, answer;
  } listings[] = {
      {207, ms(""), ""},
      {207, "", "caldav_discovery_failed:empty_body"},
      {200, "this is not xml", "caldav_discovery_failed:not_xml"},
      {207, whole.substr(0, whole.size() / 2), "caldav_discovery_failed:not_xml"},
      {207, "<html><body>Calendars</body></html>", "caldav_discovery_failed:not_multistatus"},
      {207, whole, origin_ + "/cal/work/;"},
  };
  for (const auto& l : listings) {
    // Replaces only the home's listing; the principal and home routes stay in place, so each
    // answer depends on this one body.
    route("/cal/", l.status, l.body);
    EXPECT_EQ(discover(), l.answer) << l.body;
  }

  // No principal anywhere: the server URL itself is listed.
  route("/dav/", [&](const FakeRequest& r) {
    // Depth 1 is the listing and gets a calendar. The depth 0 probe gets a valid multistatus
    // without a principal, so the earlier /p/ and /cal/ routes are no longer reached.
    if (r.headers.at("depth") == "1") return xml(207, listing("/dav/personal/"));
    return xml(207, ms(""));
  });
  EXPECT_EQ(discover(), origin_ + "/dav/personal/;");

  // Both probes refused, listing empty: the refusal explains it.
  route("/.well-known/caldav", 401, "");
  // Only the depth 0 probe is refused here; the listing succeeds and is empty. Without the
  // refusals the same empty listing reads as no_principal, as a later step shows.
  route("/dav/", [&](const FakeRequest& r) { return xml(r.headers.at("depth") == "1" ? 207 : 401, ms("")); });
  EXPECT_EQ(discover(), "caldav_auth_failed:check_username_password");
  route("/dav/", 401, "");
  EXPECT_EQ(discover(), "caldav_auth_failed:check_username_password");
  // The well-known probe is still refused with 401, yet the listing's own failing status is what
  // gets reported.
  route("/dav/", 500, "");
  EXPECT_EQ(discover(), "caldav_calendars_failed:500");
  // Takes the refusal away again. Routes carry over from step to step in this test, so leaving the
  // 401 in place would turn the next answer into an authentication error.
  route("/.well-known/caldav", 404, "");
  route("/dav/", 207, ms(""));
  EXPECT_EQ(discover(), "caldav_discovery_failed:no_principal");

  // No principal and a listing that can't be read: its cause, unless a refused probe explains it.
  route("/dav/", [&](const FakeRequest& r) {
    return r.headers.at("depth") == "1" ? xml(200, "<p>Welcome") : xml(207, ms(""));
  });
  EXPECT_EQ(discover(), "caldav_discovery_failed:not_xml");
  // Same unreadable listing as before, now with a refused well-known probe: the refusal takes
  // precedence over not_xml.
  route("/.well-known/caldav", 401, "");
  EXPECT_EQ(discover(), "caldav_auth_failed:check_username_password");
}

TEST_F(DiscoveryTest, OffSiteHrefsAreRefused) {
  route("/.well-known/caldav", 207, principal(other_site_ + "/p/"));
  // Would yield a calendar if discovery fell back to the server URL. The expected error shows that
  // an off-site principal is not papered over by that fallback.
  route("/dav/", 207, listing("/dav/would-list/"));
  EXPECT_EQ(discover(), "caldav_discovery_off_domain:check_server_url");

  route("/.well-known/caldav", 207, principal("/p/"));
  route("/p/", 207, home(other_site_ + "/cal/"));
  EXPECT_EQ(discover(), "caldav_discovery_off_domain:check_server_url");

  // The principal is found but names no home. /dav/ still lists a calendar, so this too must be
  // reported and not replaced by a listing of the server URL.
  route("/p/", 207, ms(""));
  EXPECT_EQ(discover(), "caldav_discovery_failed:no_calendar_home");

  // A probe redirected to another site only sets the flag; the password never goes there.
  route("/.well-known/caldav", [&](const FakeRequest&) {
    FakeResponse r = xml(302, "");
    r.headers.emplace_back("Location", other_site_ + "/elsewhere/");
    return r;
  });
  // If the redirect is followed, the request must come without credentials, and the principal it
  // gets must not be used: /p/ still answers an empty multistatus, so using it would give
  // no_calendar_home instead of the expected error.
  route("/elsewhere/", [](const FakeRequest& r) {
    EXPECT_EQ(r.headers.count("authorization"), 0u);
    return xml(207, principal("/p/"));
  });
  // Neither a principal nor a calendar here, which leaves the off-site redirect as the explanation
  // to report.
  route("/dav/", 207, ms(""));
  EXPECT_EQ(discover(), "caldav_discovery_off_domain:check_server_url");
}

// 200,000 nested elements (2.4 MB) around a multistatus that would list a calendar.
std::string depth_bomb() {
  std::string body;
  // The tags take 200,000 times 5 plus 6 characters, 2.2 million, so the string is filled without
  // being reallocated.
  body.reserve(2'500'000);
  for (int i = 0; i < 200'000; ++i) body += "<d:x>";
  body += "<d:response><d:href>/cal/</d:href><d:resourcetype><c:calendar/></d:resourcetype></d:response>";
  for (int i = 0; i < 200'000; ++i) body += "</d:x>";
  return ms(body);
}

// A body past the 32 MiB cap, sent chunked so that no length announces it.
FakeResponse oversize_chunked() {
  FakeResponse r = xml(207, "");
  const std::string chunk(1 << 20, 'a');
  char size[16];
  // Chunk sizes are written in hexadecimal: 1 MiB gives "100000" and a line break, 8 characters,
  // which fits the buffer with its terminator.
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  // 32 chunks would be exactly the cap of 33,554,432 bytes; the 33rd takes the body 1 MiB past it.
  for (int i = 0; i < 33; ++i) r.body += size + chunk + "\r\n";
  r.body += "0\r\n\r\n";
  r.headers.emplace_back("Content-Length", "");
  r.headers.emplace_back("Transfer-Encoding", "chunked");
  return r;
}

TEST_F(DiscoveryTest, HostileAnswersEndInTheirOwnErrorAndDiscoveryGoesOn) {
  const std::string bomb = depth_bomb();
  // An XML declaration may stand only at the very start, so the 21 characters of the one from ms()
  // are cut off before the document type is put in front. The entity is declared but never used:
  // the declaration alone is enough for the refusal.
  const std::string doctype = R"(<?xml version="1.0"?><!DOCTYPE m [<!ENTITY e "x">]>)" + listing("/dav/cal/").substr(21);
  const struct {
    const char* what;
    // The first answers the depth 0 requests at both addresses, the second the depth 1 listing of
    // the server URL.
    std::function<FakeResponse(const FakeRequest&)> probes, listing;
    std::string error;
  } cases[] = {
      {"a depth bomb everywhere", [&](const FakeRequest&) { return xml(207, bomb); },
       [&](const FakeRequest&) { return xml(207, bomb); }, "caldav_discovery_failed:too_deep"},
      {"a depth bomb in the probes", [&](const FakeRequest&) { return xml(207, bomb); },
       [&](const FakeRequest&) { return xml(207, ms("")); }, "caldav_discovery_failed:too_deep"},
      {"document types everywhere", [&](const FakeRequest&) { return xml(207, doctype); },
       [&](const FakeRequest&) { return xml(207, doctype); }, "caldav_discovery_failed:document_type_refused"},
      {"over-size chunked probes", [](const FakeRequest&) { return oversize_chunked(); },
       [&](const FakeRequest&) { return xml(207, ms("")); }, "caldav_response_too_large:over_33554432"},
      {"over-size chunked answers", [](const FakeRequest&) { return oversize_chunked(); },
       [](const FakeRequest&) { return oversize_chunked(); }, "caldav_response_too_large:over_33554432"},
      // An error page with a doctype says nothing about the server: nothing was found.
      {"an HTML error page", [](const FakeRequest&) { return xml(404, "<!DOCTYPE html><html>Not Found</html>"); },
       [&](const FakeRequest&) { return xml(207, ms("")); }, "caldav_discovery_failed:no_principal"},
  };
  for (const auto& c : cases) {
    auto probes = c.probes;
    auto list = c.listing;
    route("/.well-known/caldav", probes);
    // Both functions are captured by value, so the route doesn't depend on the loop's variables
    // once the iteration ends.
    route("/dav/", [probes, list](const FakeRequest& r) { return r.headers.at("depth") == "1" ? list(r) : probes(r); });
    EXPECT_EQ(discover(), c.error) << c.what;
  }
  // A found home whose listing is a depth bomb.
  route("/.well-known/caldav", 207, principal("/p/"));
  route("/p/", 207, home("/cal/"));
  route("/cal/", 207, bomb);
  EXPECT_EQ(discover(), "caldav_discovery_failed:too_deep");

  // The same process discovers the next server normally.
  route("/cal/", 207, listing("/cal/work/"));
  EXPECT_EQ(discover(), origin_ + "/cal/work/;");
}

TEST_F(DiscoveryTest, OnlyAMultistatusIsAReportAndTheNextReportReads) {
  // Keeps the credentials saved below in memory instead of the system's secret store.
  set_secret_backend(make_memory_secret_backend());
  AppState state;
  state.config.keychain_service = "test.calendar.hostile";
  // The sync calls below pass no password, so it has to be stored under the same server URL and
  // user name first.
  ASSERT_TRUE(caldav_save_credentials(state, origin_ + "/dav/", "alice", "pw"));
  const std::string bomb = depth_bomb();
  // The quotation marks belong to the etag's value, which is why they come back escaped in the
  // expected JSON, while the href comes back as a full URL.
  const std::string event = ms("<d:response><d:href>/dav/cal/e.ics</d:href><d:propstat><d:prop><d:getetag>\"1\""
                               "</d:getetag><c:calendar-data>BEGIN:VCALENDAR</c:calendar-data></d:prop></d:propstat>"
                               "</d:response>");
  const std::string one_event = "[{\"calendarId\":\"" + origin_ + "/dav/cal/\",\"etag\":\"\\\"1\\\"\",\"ics\":"
                                "\"BEGIN:VCALENDAR\",\"url\":\"" + origin_ + "/dav/cal/e.ics\"}]";
  // A report that can't be read would be a week without events: it is an error naming why.
  const struct {
    // Both 200 and 207 occur with readable and unreadable bodies: the body decides whether a
    // report is read, not which of the two statuses it came with.
    int status;
    std::string body, answer;
  } cases[] = {
      {207, bomb, "caldav_report_failed:too_deep"},
      {207, "<!DOCTYPE html><html>Multi-Status</html>", "caldav_report_failed:document_type_refused"},
      {207, "", "caldav_report_failed:empty_body"},
      {200, "", "caldav_report_failed:empty_body"},
      {207, "Internal Server Error", "caldav_report_failed:not_xml"},
      {207, event.substr(0, event.size() / 2), "caldav_report_failed:not_xml"},
      {207, event.substr(0, event.rfind("</d:multistatus>")), "caldav_report_failed:not_xml"},
      {200, "<html><body>Please sign in</body></html>", "caldav_report_failed:not_multistatus"},
      {207, ms(""), "[]"},  // a multistatus without responses: a week without events
      {207, event, one_event},
      {200, event, one_event},
      // Some servers send white space before the XML declaration.
      {207, "\r\n" + event, one_event},
      {207, "\n  \t" + event, one_event},
  };
  for (const auto& c : cases) {
    route("/dav/cal/", c.status, c.body);
    auto r = caldav_events_sync(state, origin_ + "/dav/", "alice", origin_ + "/dav/cal/", "2024-03-01T00:00:00Z",
                                "2024-03-08T00:00:00Z");
    // The body is shortened in the failure message because the depth bomb runs to more than two
    // million characters.
    EXPECT_EQ(r ? json_text(*r) : r.error(), c.answer) << c.status << " " << c.body.substr(0, 80);
  }
}

}  // namespace
}  // namespace tevra::calendar
