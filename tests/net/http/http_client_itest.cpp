// The HTTP client against a TLS server on loopback.
#include <gtest/gtest.h>

#include <thread>

#include "net/http/http_client.h"
#include "peers/oauth_fake.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

TEST(HttpClient, VerifiesBoundsAndSends) {
  // The handler falls through to an echo: the body comes back with status 201, and X-Seen repeats
  // the Authorization header, or "-" if there was none.
  auto server = test::HttpsFake::start([](const test::FakeRequest& r) {
    // Longer than the 300 ms total timeout of the "overall bound" case, so the client gives up
    // before the answer comes.
    if (r.path == "/slow") std::this_thread::sleep_for(700ms);
    if (r.path == "/big") return test::FakeResponse{200, std::string(64 * 1024, 'x'), "text/plain"};
    if (r.path == "/moved") return test::FakeResponse{302, "", "text/plain", {{"Location", "/echo"}}};
    return test::FakeResponse{201, r.body, "text/plain",
                              {{"X-Seen", r.headers.count("authorization") ? r.headers.at("authorization") : "-"}}};
  });
  ASSERT_TRUE(server) << server.error();
  auto base = (*server)->origin();
  struct Case {
    const char* name;
    http::Request request;
    // Matched as a substring, since the full texts vary. "onnect" leaves out the first letter so
    // that either case of it fits. For the size cap, the 65536-byte body stands against a limit of
    // 1000.
    std::string error_has;  // empty: success
  } cases[] = {
      {"trusted peer", {.url = base + "/echo", .ca_file = test::test_ca_file()}, ""},
      {"peer not trusted by the system store",
       {.url = base + "/echo", .ca_file = std::string("/etc/ssl/certs/ca-certificates.crt")}, "SSL"},
      {"overall bound", {.url = base + "/slow", .total_timeout = 300ms, .ca_file = test::test_ca_file()}, "timed out"},
      {"size cap", {.url = base + "/big", .max_response_bytes = 1000, .ca_file = test::test_ca_file()},
       "larger than the limit"},
      {"connect refused", {.url = "https://127.0.0.1:1/", .connect_timeout = 500ms}, "onnect"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http::send(c.request);
    if (c.error_has.empty()) {
      ASSERT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error_has), std::string::npos) << r.error();
    }
  }

  // The bare token goes in and the client adds the "Bearer " prefix, which the echoed header
  // shows. Response headers are found whatever their case: the server sends X-Seen and the test
  // asks for x-seen.
  http::Request post{.method = "POST", .url = base + "/echo", .bearer_token = "tok-1", .body = "a=1&b=2",
                     .ca_file = test::test_ca_file()};
  auto r = http::send(post);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "a=1&b=2");
  EXPECT_EQ(r->header("x-seen"), "Bearer tok-1");

  // Redirects are answered as they are unless the caller follows them.
  auto moved = http::send({.url = base + "/moved", .ca_file = test::test_ca_file()});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  // The relative Location is resolved against the request's origin and reaches the echo handler,
  // hence 201 instead of 302.
  auto followed = http::send({.url = base + "/moved", .max_redirects = 2, .ca_file = test::test_ca_file()});
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 201);

  // Header injection is refused before anything is sent.
  EXPECT_FALSE(http::send({.url = base + "/echo", .bearer_token = "a\r\nX-Evil: 1", .ca_file = test::test_ca_file()}));
}

TEST(HttpClient, FormEncodingAndReasonPhrases) {
  // A space becomes a plus sign, so a real plus must be escaped as %2B. The tilde is escaped too,
  // and é becomes its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(http::form_encode({{"a b", "x/y+z"}, {"k", "~é"}}), "a+b=x%2Fy%2Bz&k=%7E%C3%A9");
  EXPECT_EQ(http::reason_phrase(401), "Unauthorized");
  // A status without a known phrase gets a placeholder text, not an empty one.
  EXPECT_EQ(http::reason_phrase(299), "<unknown status code>");
}

}  // namespace
}  // namespace tevra
