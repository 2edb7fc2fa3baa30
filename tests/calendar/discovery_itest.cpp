// Discovery paths that Radicale doesn't take: failed or redirected probes, fallbacks, off-site
// hrefs and broken listings, against a scripted loopback HTTPS server.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "calendar/caldav.h"
#include "peers/calendar_fake.h"
#include "peers/oauth_fake.h"

namespace tevra::calendar {
namespace {

using test::FakeRequest;
using test::FakeResponse;

FakeResponse xml(int status, const std::string& body) {
  FakeResponse r;
  r.status = status;
  r.body = body;
  r.content_type = "application/xml";
  return r;
}

std::string ms(const std::string& inner) {
  return R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)" + inner +
         "</d:multistatus>";
}
std::string principal(const std::string& href) {
  return ms("<d:response><d:href>/</d:href><d:propstat><d:prop><d:current-user-principal><d:href>" + href +
            "</d:href></d:current-user-principal></d:prop></d:propstat></d:response>");
}
std::string home(const std::string& href) {
  return ms("<d:response><d:href>/p/</d:href><d:propstat><d:prop><c:calendar-home-set><d:href>" + href +
            "</d:href></c:calendar-home-set></d:prop></d:propstat></d:response>");
}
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
      std::lock_guard lock(mutex_);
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
    routes_[path] = [=](const FakeRequest&) { return xml(status, body); };
  }
  void route(const std::string& path, std::function<FakeResponse(const FakeRequest&)> f) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(f);
  }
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
  std::mutex mutex_;
  std::map<std::string, std::function<FakeResponse(const FakeRequest&)>> routes_;
};

TEST_F(DiscoveryTest, WellKnownAnswerSkipsTheServerProbe) {
  route("/.well-known/caldav", 207, principal("/p/"));
  route("/p/", 207, home("/cal/"));
  route("/cal/", 207, listing("/cal/work/"));
  EXPECT_EQ(discover(), origin_ + "/cal/work/;");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/.well-known/caldav", "/p/", "/cal/"}));
  auto reqs = fake_->requests();
  EXPECT_EQ(reqs[0].headers.at("depth"), "0");
  EXPECT_EQ(reqs[2].headers.at("depth"), "1");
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
  route("/remote/dav/principals/alice/", 207, home("../../calendars/alice/"));
  route("/remote/dav/calendars/alice/", 207, listing("work/"));
  EXPECT_EQ(discover(), origin_ + "/remote/dav/calendars/alice/work/;");
}

TEST_F(DiscoveryTest, FallbacksAndTheirErrors) {
  // Well-known 404 page, then the server URL answers the principal.
  route("/dav/", 207, principal("/p/"));
  route("/p/", 207, home("/cal/"));
  route("/cal/", 207, "this is not xml");
  EXPECT_EQ(discover(), "");  // a found home with a broken listing is an empty answer

  // No principal anywhere: the server URL itself is listed.
  route("/dav/", [&](const FakeRequest& r) {
    if (r.headers.at("depth") == "1") return xml(207, listing("/dav/personal/"));
    return xml(207, ms(""));
  });
  EXPECT_EQ(discover(), origin_ + "/dav/personal/;");

  // Both probes refused, listing empty: the refusal explains it.
  route("/.well-known/caldav", 401, "");
  route("/dav/", [&](const FakeRequest& r) { return xml(r.headers.at("depth") == "1" ? 207 : 401, ms("")); });
  EXPECT_EQ(discover(), "caldav_auth_failed:check_username_password");
  route("/dav/", 401, "");
  EXPECT_EQ(discover(), "caldav_auth_failed:check_username_password");
  route("/dav/", 500, "");
  EXPECT_EQ(discover(), "caldav_calendars_failed:500");
  route("/.well-known/caldav", 404, "");
  route("/dav/", 207, ms(""));
  EXPECT_EQ(discover(), "caldav_discovery_failed:no_principal");
}

TEST_F(DiscoveryTest, OffSiteHrefsAreRefused) {
  route("/.well-known/caldav", 207, principal(other_site_ + "/p/"));
  route("/dav/", 207, listing("/dav/would-list/"));
  EXPECT_EQ(discover(), "caldav_discovery_off_domain:check_server_url");

  route("/.well-known/caldav", 207, principal("/p/"));
  route("/p/", 207, home(other_site_ + "/cal/"));
  EXPECT_EQ(discover(), "caldav_discovery_off_domain:check_server_url");

  route("/p/", 207, ms(""));
  EXPECT_EQ(discover(), "caldav_discovery_failed:no_calendar_home");

  // A probe redirected to another site only sets the flag; the password never goes there.
  route("/.well-known/caldav", [&](const FakeRequest&) {
    FakeResponse r = xml(302, "");
    r.headers.emplace_back("Location", other_site_ + "/elsewhere/");
    return r;
  });
  route("/elsewhere/", [](const FakeRequest& r) {
    EXPECT_EQ(r.headers.count("authorization"), 0u);
    return xml(207, principal("/p/"));
  });
  route("/dav/", 207, ms(""));
  EXPECT_EQ(discover(), "caldav_discovery_off_domain:check_server_url");
}

}  // namespace
}  // namespace tevra::calendar
