// The guarded client's GET against a loopback HTTPS server: what it sends, a
// redirect handed back as it came, proxies left unused, the size cap and the
// time-outs of a server that stalls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "mail/safe_http/safe_http.h"
#include "peers/oauth_fake.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

// Under the default rules the name localhost is refused as blocked_host, so every request in this
// file has to lift that one rule to reach the local servers.
const safe_http::GuardRules kLoopback{.allow_loopback = true};

std::string local_url(int port, const std::string& path) { return "https://localhost:" + std::to_string(port) + path; }

TEST(GuardedGet, sends_no_default_headers_and_hands_back_a_redirect) {
  ::setenv("SSL_CERT_FILE", test::test_ca_file().c_str(), 1);
  auto f = test::HttpsFake::start([](const test::FakeRequest& r) -> test::FakeResponse {
    if (r.path == "/moved") return {301, "", "text/plain", {{"Location", "/elsewhere"}}};
    return {200, "PNG", "image/png"};
  });
  ASSERT_TRUE(f) << f.error();
  auto got = safe_http::guarded_get(local_url((*f)->port(), "/icon.png"), 1024, kLoopback);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "PNG");
  EXPECT_EQ(got->content_type, "image/png");
  auto moved = safe_http::guarded_get(local_url((*f)->port(), "/moved"), 1024, kLoopback);
  ASSERT_TRUE(moved) << moved.error();
  // A 301 counts as an answered request, not an error, so callers have to look at the status
  // before they use the body.
  EXPECT_EQ(moved->status, 301);

  const auto requests = (*f)->requests();
  ASSERT_EQ(requests.size(), 2u);  // the new location was not asked for
  EXPECT_EQ(requests[1].path, "/moved");
  // The count lookups use lower-case names, the form in which the fake keeps its headers; the POST
  // test reads "content-type" from it the same way.
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.headers.count("accept"), 0u) << r.path;
    EXPECT_EQ(r.headers.count("user-agent"), 0u) << r.path;
  }
}

TEST(GuardedGet, proxy_settings_are_not_used) {
  ::setenv("SSL_CERT_FILE", test::test_ca_file().c_str(), 1);
  auto f = test::HttpsFake::start([](const test::FakeRequest&) -> test::FakeResponse { return {200, "direct"}; });
  ASSERT_TRUE(f) << f.error();
  // Each name is pointed at a dead port, so a client that obeyed even one that applies would fail
  // to connect. The no_proxy variables are cleared as well, since an entry for localhost there
  // would bypass the proxy and let the test pass for the wrong reason.
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy"};
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // An unset variable is kept as nullopt, apart from one set to an empty string, so that the
    // loop below can unset the first and restore the second.
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    ::setenv(n, "http://127.0.0.1:9", 1);  // nothing listens there
  }
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  // The result is only checked after the variables are restored. A failing ASSERT returns from the
  // test at once and would leave the dead proxy in place for later tests in this process.
  auto got = safe_http::guarded_get(local_url((*f)->port(), "/x"), 1024, kLoopback);
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (saved[i]) ::setenv(names[i], saved[i]->c_str(), 1);
    else ::unsetenv(names[i]);
  }
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->body, "direct");
  EXPECT_EQ((*f)->requests().size(), 1u);
}

// The cap is 64 and inclusive: 64 bytes pass, 65 do not. Going past it is not an error; the call
// succeeds with too_large set and an empty body, so no cut-off body is handed out.
TEST(GuardedGet, bodies_past_the_cap_are_refused) {
  ::setenv("SSL_CERT_FILE", test::test_ca_file().c_str(), 1);
  auto f = test::HttpsFake::start([](const test::FakeRequest& r) -> test::FakeResponse {
    if (r.path == "/exact") return {200, std::string(64, 'a'), "image/png"};
    if (r.path == "/over") return {200, std::string(65, 'a'), "image/png"};
    // Announces more than the cap and sends less.
    test::FakeResponse lying{200, std::string(10, 'a'), "image/png"};
    // Ten bytes would fit under the cap of 64, so only the announced length of 100000 can cause
    // the refusal here. The "/announced" path gets this answer because it matches neither test
    // above.
    lying.content_length = 100000;
    return lying;
  });
  ASSERT_TRUE(f) << f.error();
  struct Case {
    const char* path;
    bool too_large;
  };
  for (const Case& c : {Case{"/exact", false}, Case{"/over", true}, Case{"/announced", true}}) {
    auto got = safe_http::guarded_get(local_url((*f)->port(), c.path), 64, kLoopback);
    ASSERT_TRUE(got) << c.path << ": " << got.error();
    EXPECT_EQ(got->too_large, c.too_large) << c.path;
    EXPECT_EQ(got->body.size(), c.too_large ? 0u : 64u) << c.path;
  }
}

// A listening socket that never answers: connecting completes, TLS never does.
struct SilentServer {
  int fd = -1;
  int port = 0;
  // The zeroed port asks the kernel for a free one, which getsockname then reads back. If a step
  // fails the port stays 0, which the test checks before use. Nothing calls accept: the kernel
  // completes TCP connections from the listen backlog by itself, so a client gets as far as its
  // TLS hello and waits.
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

TEST(GuardedGet, a_stalled_server_ends_the_request_at_its_time_limit) {
  ::setenv("SSL_CERT_FILE", test::test_ca_file().c_str(), 1);
  SilentServer silent;
  ASSERT_NE(silent.port, 0);
  // Takes far longer to answer than the whole-request limit.
  auto slow = test::HttpsFake::start([](const test::FakeRequest&) -> test::FakeResponse {
    std::this_thread::sleep_for(3s);
    return {200, "late"};
  });
  ASSERT_TRUE(slow) << slow.error();
  struct Case {
    const char* what;
    std::string url;
    safe_http::GuardRules rules;
  };
  // Each case makes one limit short and sets the other to 60s. An end well before 30s therefore
  // shows that the short limit, 300ms or 500ms, was the one that fired.
  const Case cases[] = {
      {"TLS never answered: the connect limit", local_url(silent.port, "/"),
       {.allow_loopback = true, .connect_timeout = 300ms, .total_timeout = 60s}},
      {"response never finished: the whole-request limit", local_url((*slow)->port(), "/"),
       {.allow_loopback = true, .connect_timeout = 60s, .total_timeout = 500ms}},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto got = safe_http::guarded_get(c.url, 1024, c.rules);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(got) << c.what;
    // The first letter is left out so that both "Timeout" and "timeout" match.
    if (!got) EXPECT_NE(got.error().find("imeout"), std::string::npos) << c.what << ": " << got.error();
    EXPECT_LT(took, 30s) << c.what;  // far below the other limit
  }
}

}  // namespace
}  // namespace tevra
