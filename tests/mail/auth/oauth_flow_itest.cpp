// The browser sign-in and the token requests against a fake Google/Microsoft over HTTPS on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "mail/auth/oauth_async.h"
#include "mail/auth/oauth_loopback.h"
#include "mail/auth/oauth_tokens.h"
#include "peers/oauth_fake.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
using test::OAuthProviderFake;
using test::ScriptedBrowser;

// The tests talk to a provider fake over real HTTPS on loopback. fake_ is null until start() has
// run, so a test calls start() before it touches fake_ or builds requests from endpoints_.
class OAuthFlow : public ::testing::Test {
 protected:
  // OpenSSL takes its default CA file from this variable. It is set before the first test of the
  // suite, since the token requests go to a server whose certificate comes from the test CA and
  // not from a public one.
  static void SetUpTestSuite() { setenv("SSL_CERT_FILE", test::test_ca_file().c_str(), 1); }

  // Replaces a fake from an earlier call, so recorded requests, tokens and settings start afresh.
  // The endpoints are rebuilt from the new origin, because addresses taken from the previous fake
  // may no longer answer. ASSERT_TRUE leaves just this helper on failure, not the calling test.
  void start(OAuthProviderFake::Settings settings = {}) {
    auto f = OAuthProviderFake::start(std::move(settings));
    ASSERT_TRUE(f) << f.error();
    fake_ = std::move(*f);
    endpoints_ = OAuthEndpoints::at(fake_->origin());
  }
  // The lambda keeps a reference to the browser, so the browser must outlive the authorization run
  // that uses these options. The two waits bound a hanging case: five seconds for a connection to
  // arrive, two for its request to be read.
  LoopbackOptions options(ScriptedBrowser& browser) {
    LoopbackOptions o;
    o.open_browser = [&browser](std::string_view url) { return browser.open(url); };
    o.callback_wait = 5s;
    o.read_wait = 2s;
    return o;
  }
  // A fixed challenge is enough here: the tests using this request stop at the authorization code
  // and do not redeem it, so no verifier has to match.
  LoopbackAuthorization google_request() {
    return {endpoints_.google_authorization, "client-1", {"https://mail.google.com/", "openid", "email"}, "CHALLENGE",
            "Email"};
  }

  std::unique_ptr<OAuthProviderFake> fake_;
  OAuthEndpoints endpoints_;
};

// Runs the whole sign-in: the scripted browser follows the authorization URL, the listener takes
// the code from the redirect, and the code is redeemed at the token endpoint. The fake's record of
// both requests is then compared, to show that they carry matching values.
TEST_F(OAuthFlow, CodeExchangeWithPkceForGoogleAndMicrosoft) {
  struct Case {
    const char* name;
    bool microsoft;
    std::optional<std::string> secret;
  } cases[] = {{"google with secret", false, "g-secret"}, {"google without secret", false, std::nullopt},
               {"microsoft", true, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthProviderFake::Settings s;
    // The fake and the client get the same secret, or both get none, so a case differs from the
    // others in the form it sends and not in whether it is accepted.
    s.client_secret = c.secret;
    start(s);
    // The last field is the label shown to the user: "Email" here becomes "Email connected" in the
    // page checked below.
    OAuthFlowClient client{c.microsoft ? endpoints_.microsoft_authorization : endpoints_.google_authorization,
                           c.microsoft ? endpoints_.microsoft_token : endpoints_.google_token,
                           "client-1",
                           c.secret,
                           {"offline_access", "scope/two"},
                           "Email"};
    ScriptedBrowser browser;
    auto tokens = exchange_auth_code(client, options(browser));
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_TRUE(tokens->access_token.starts_with("access-"));
    EXPECT_TRUE(tokens->refresh_token.has_value());
    EXPECT_EQ(tokens->expires_in, 3599);

    auto answer = browser.answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("<h3>Email connected</h3><p>You can close this tab and return to Tevra.</p></body></html>"));

    // The authorization request and the token request belong together.
    auto requests = fake_->requests();
    // A new fake was started for this case, so its record holds just the authorization request at
    // index 0 and the token request at index 1.
    ASSERT_EQ(requests.size(), 2u);
    auto auth = requests[0].query_pairs();
    auto token = requests[1];
    // The comparison is between vectors, so it fixes the order of the fields as well as their
    // presence. The secret comes last and is left out entirely, not sent empty, when the client
    // has none.
    std::vector<std::string> want_names = {"client_id", "grant_type", "code", "redirect_uri", "code_verifier"};
    if (c.secret) want_names.push_back("client_secret");
    EXPECT_EQ(token.form_names(), want_names);
    auto form = token.form();
    EXPECT_EQ(form["grant_type"], "authorization_code");
    // OAuth requires the redirect URI of the token request to be identical to the one in the
    // authorization request, port included.
    EXPECT_EQ(form["redirect_uri"], auth["redirect_uri"]);
    EXPECT_EQ(form["code"], "code/1+x");  // the redirect's escapes were decoded
    // 86 characters are 64 random bytes in unpadded base64url: 21 groups of three bytes give 84
    // characters and the last byte gives two.
    EXPECT_EQ(form["code_verifier"].size(), 86u);
    // PKCE binds the two requests: the challenge went out with the browser, the verifier is
    // revealed in the token request, and hashing the latter must give the former.
    EXPECT_EQ(auth["code_challenge"], pkce_challenge(form["code_verifier"]));
    // A SHA-256 digest has 32 bytes: ten groups of three give 40 characters and the remaining two
    // bytes give three, 43 without padding.
    EXPECT_EQ(auth["code_challenge"].size(), 43u);
    EXPECT_EQ(auth["code_challenge_method"], "S256");
    // 32 characters hold 24 random bytes, which base64 encodes without a remainder.
    EXPECT_EQ(auth["state"].size(), 32u);
    EXPECT_EQ(auth["scope"], "offline_access scope/two");
    EXPECT_EQ(token.headers["content-type"], "application/x-www-form-urlencoded");
    // The client identifies itself in the form fields, not with an Authorization header.
    EXPECT_EQ(token.headers.count("authorization"), 0u);
    // Redirect URI of the listener's own port.
    auto port = std::stoi(auth["redirect_uri"].substr(std::string("http://127.0.0.1:").size()));
    // stoi stopped at the slash after the port, so rebuilding the URI from the number proves the
    // path and that nothing else stands between port and path.
    EXPECT_EQ(auth["redirect_uri"], "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback");
  }
}

// Drives the listener alone, without redeeming the code, and checks both sides of each outcome:
// the error returned to the caller and the page sent to the browser.
TEST_F(OAuthFlow, LoopbackOutcomes) {
  start();
  struct Case {
    const char* name;
    ScriptedBrowser::Mode mode;
    std::optional<std::string> authorize_error;
    std::string error;          // empty: success
    std::string answer_start;   // what the browser is told
    std::string answer_has;
  } cases[] = {
      {"request line split over two writes", ScriptedBrowser::Mode::SplitLine, {}, "", "HTTP/1.1 200 OK", "connected"},
      {"an empty connection first", ScriptedBrowser::Mode::EmptyThenFollow, {}, "", "HTTP/1.1 200 OK", "connected"},
      {"state mismatch", ScriptedBrowser::Mode::WrongState, {}, "oauth_state_mismatch", "HTTP/1.1 400 Bad Request",
       "State mismatch. You can close this tab."},
      {"missing state", ScriptedBrowser::Mode::DropState, {}, "oauth_callback_missing_state", "", ""},
      {"missing code", ScriptedBrowser::Mode::DropCode, {}, "oauth_callback_missing_code", "", ""},
      {"user refused", ScriptedBrowser::Mode::Follow, "access_denied", "oauth_provider_error:access_denied",
       "HTTP/1.1 400 Bad Request", "<h3>Email connection failed</h3><p>You can close this tab and return"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes the running fake, so it has to happen before the browser opens the authorization
    // URL. With "access_denied" the redirect carries an error instead of a code, and the caller
    // sees "oauth_provider_error:access_denied".
    fake_->settings().authorize_error = c.authorize_error;
    ScriptedBrowser browser(c.mode);
    auto result = run_loopback_authorization(google_request(), options(browser));
    auto answer = browser.answer();
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->code, "code/1+x");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    // An empty expectation accepts any answer in both checks, because starts_with and find succeed
    // on an empty string. Such a case checks just the returned error.
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
    EXPECT_NE(answer.find(c.answer_has), std::string::npos) << answer;
    start();
  }
}

// Sends hand-written bytes to the listener in place of a browser's request, to pin down how
// loosely the request line is read and where reading stops.
TEST_F(OAuthFlow, OddRequestsFromTheBrowserSide) {
  start();
  struct Case {
    const char* name;
    // The text {state} stands for the state of the running authorization, without which the
    // success cases would end in a mismatch. The Unicode case separates its pieces with an em
    // space (E2 80 83) and a no-break space (C2 A0). The overlong case has 9000 letters and no
    // query, so it ends as a missing state.
    std::string raw;
    std::string error;  // empty: success with code "c d/"
    std::string answer_start;
  } cases[] = {
      {"any path, duplicate state: last wins", "GET /elsewhere?state=bad&code=c+d%2F&state={state} HTTP/1.1\r\n\r\n", "",
       "HTTP/1.1 200 OK"},
      {"request line only, without CR", "GET /oauth/callback?code=c+d%2F&state={state} HTTP/1.1\n", "", "HTTP/1.1 200 OK"},
      {"one word", "GET\r\n\r\n", "oauth_callback_invalid_request", ""},
      {"unicode spaces separate pieces", "GET\xE2\x80\x83/cb?state={state}&code=c+d%2F\xC2\xA0HTTP/1.1\r\n", "",
       "HTTP/1.1 200 OK"},
      {"invalid UTF-8 in the state", "GET /cb?state=%FF&code=x HTTP/1.1\r\n", "oauth_state_mismatch",
       "HTTP/1.1 400 Bad Request"},
      {"no line feed within 8192 bytes", "GET /" + std::string(9000, 'a'), "oauth_callback_missing_state", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBrowser browser(ScriptedBrowser::Mode::Raw, c.raw);
    auto result = run_loopback_authorization(google_request(), options(browser));
    auto answer = browser.answer();
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      // The code was sent as "c+d%2F": form decoding turns the plus into a space and %2F into a
      // slash.
      EXPECT_EQ(result->code, "c d/");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer;
  }
}

// Covers three ways in which the browser side can fail to deliver: no connection, a connection
// without a request, and a browser that can't be opened.
TEST_F(OAuthFlow, WaitsAreBounded) {
  start();
  {
    // No browser ever arrives: the listener gives up and its port is free again.
    ScriptedBrowser browser(ScriptedBrowser::Mode::Nothing);
    auto o = options(browser);
    o.callback_wait = 300ms;
    auto t0 = std::chrono::steady_clock::now();
    auto result = run_loopback_authorization(google_request(), o);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // well past 10x the wait: a loaded machine is slow
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "oauth_callback_timeout");
    // The port is known just from the URL handed to the browser. Its query is form-encoded like a
    // callback's, so the same parser decodes the redirect URI; the +1 skips the question mark.
    auto redirect = parse_callback_query(browser.opened_url().substr(browser.opened_url().find('?') + 1))["redirect_uri"];
    int port = std::stoi(redirect.substr(std::string("http://127.0.0.1:").size()));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Connecting to a loopback port without a listener is refused at once, so a nonzero result
    // shows that the listening socket was closed after the timeout.
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  {
    // A connection that never sends its request.
    ScriptedBrowser browser(ScriptedBrowser::Mode::Silent);
    auto o = options(browser);
    // The wait for a connection stays at five seconds. Shortening just the read wait makes sure
    // that the failure comes from the accepted connection.
    o.read_wait = 300ms;
    auto result = run_loopback_authorization(google_request(), o);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("oauth_callback_read_failed:")) << result.error();
  }
  {
    // The waits keep their defaults, because a failed open ends the run before anything is waited
    // for. The opener's own text follows the colon in the error.
    LoopbackOptions o;
    o.open_browser = [](std::string_view) -> Status { return fail("no display"); };
    auto result = run_loopback_authorization(google_request(), o);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "oauth_browser_open_failed:no display");
  }
}

// In these cases the sign-in itself succeeds and the token request goes wrong, which separates
// three stages: no answer, a refusal, and an answer that can't be read.
TEST_F(OAuthFlow, CodeExchangeFailures) {
  struct Case {
    const char* name;
    // When set, this replaces the fake's own answer at the token endpoint; the authorization
    // endpoint is unaffected.
    std::optional<test::FakeResponse> answer;
    bool close_token_endpoint;
    // A prefix, because the text after it comes from the parser or the network layer. In the parse
    // case the access token is present, but expires_in is a string and that alone fails the
    // answer.
    std::string want_prefix;
  } cases[] = {
      {"refused with a body", test::FakeResponse{400, R"({"error":"invalid_client","error_description":"AADSTS65001"})"},
       false, R"(oauth_token_exchange_failed:{"error":"invalid_client","error_description":"AADSTS65001"})"},
      {"2xx that is not a token answer", test::FakeResponse{200, R"({"expires_in":"3600","access_token":"a"})"}, false,
       "oauth_token_parse_failed:"},
      {"nobody listening", std::nullopt, true, "oauth_token_request_failed:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthProviderFake::Settings s;
    s.token_answer = c.answer;
    start(s);
    OAuthFlowClient client{endpoints_.microsoft_authorization, endpoints_.microsoft_token, "client-1", {}, {"a"},
                           "Email"};
    // Points the client at port 1 and leaves the fake running, since the authorization step still
    // needs it.
    if (c.close_token_endpoint) client.token_endpoint = "https://127.0.0.1:1/common/oauth2/v2.0/token";
    ScriptedBrowser browser;
    auto result = exchange_auth_code(client, options(browser));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.want_prefix)) << result.error();
    // The refusal's body is carried whole in the error text, so that the classifier can find the
    // provider's code in it: AADSTS65001 means that an administrator has to consent.
    if (std::string_view(c.name) == "refused with a body") {
      EXPECT_EQ(classify_oauth_error(Provider::Outlook, result.error()), "admin_consent_required:AADSTS65001");
    }
  }
}

// A refresh has two kinds of failure that callers must tell apart: InvalidGrant, where the refresh
// token itself was refused, and a text for everything else.
TEST_F(OAuthFlow, RefreshGrant) {
  struct Case {
    const char* name;
    std::optional<test::FakeResponse> answer;
    std::string refresh_token;
    std::string want;  // "ok", "invalid_grant" or the failure text
  } cases[] = {
      {"known token", std::nullopt, "known", "ok"},
      {"revoked token", std::nullopt, "revoked", "invalid_grant"},
      {"401 with another body", test::FakeResponse{401, "nope", "text/plain"}, "known",
       "oauth_refresh_failed:401 Unauthorized:nope"},
      {"400 with an empty body", test::FakeResponse{400, ""}, "known", "oauth_refresh_failed:400 Bad Request:"},
      {"unknown status", test::FakeResponse{599, "x"}, "known", "oauth_refresh_failed:599 <unknown status code>:x"},
      {"2xx not json", test::FakeResponse{200, "<html>"}, "known", "oauth_refresh_parse_failed:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthProviderFake::Settings s;
    s.client_secret = "g-secret";
    s.token_answer = c.answer;
    start(s);
    // Both tokens are issued before one is revoked, so the fake answers for a token it once knew
    // and the refusal comes from its own logic, not from a canned answer.
    fake_->add_refresh_token("known");
    fake_->add_refresh_token("revoked");
    fake_->revoke_refresh_token("revoked");
    auto r = refresh_oauth_token(endpoints_.google_token, "client-1", c.refresh_token, "g-secret", std::nullopt);
    if (c.want == "ok") {
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->access_token.starts_with("access-"));
      // This fake does not rotate refresh tokens, so the answer has none and the result says so.
      // The caller has to keep using the token it already holds.
      EXPECT_EQ(r->refresh_token, std::nullopt);
      auto names = fake_->token_requests().at(0).form_names();
      EXPECT_EQ(names, (std::vector<std::string>{"client_id", "grant_type", "refresh_token", "client_secret"}));
    } else if (c.want == "invalid_grant") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(std::holds_alternative<InvalidGrant>(r.error()));
    } else {
      ASSERT_FALSE(r);
      ASSERT_TRUE(std::holds_alternative<std::string>(r.error()));
      // The text is built from the status with its reason phrase and then the body, as in "401
      // Unauthorized" and "nope". The parse failure is compared up to its colon, as the parser's
      // message follows.
      EXPECT_TRUE(std::get<std::string>(r.error()).starts_with(c.want)) << std::get<std::string>(r.error());
    }
  }
  // Microsoft: the scope and no secret.
  start();
  fake_->add_refresh_token("known");
  // The Google id and secret are left empty: an Outlook client needs just the Microsoft id, the
  // last field.
  auto client = build_mail_oauth_client(Provider::Outlook, MailAuthConfig{"svc", {}, {}, "client-1"}, endpoints_);
  ASSERT_TRUE(client);
  auto r = refresh_mail_token(*client, "known");
  ASSERT_TRUE(r);
  auto form = fake_->token_requests().at(0);
  EXPECT_EQ(form.form_names(), (std::vector<std::string>{"client_id", "grant_type", "refresh_token", "scope"}));
  EXPECT_EQ(form.form()["scope"], *client->scope);
}

// Runs the coroutine versions on one io_context while the blocking work goes to a separate pool,
// first for the sign-in and then for a refresh with the token it returned.
TEST_F(OAuthFlow, AwaitedFromATaskTheJobRunsOnTheBlockingPool) {
  start();
  boost::asio::io_context tasks;
  boost::asio::thread_pool blocking(2);
  ScriptedBrowser browser;
  OAuthFlowClient client{endpoints_.google_authorization, endpoints_.google_token, "client-1", {}, {"email"}, "Email"};
  // The outer optional tells a coroutine that did not complete from one that completed with an
  // error.
  std::optional<Result<OAuthTokenResponse>> out;
  boost::asio::co_spawn(tasks, exchange_auth_code_async(blocking, client, options(browser)),
                        [&](std::exception_ptr, Result<OAuthTokenResponse> r) { out = std::move(r); });
  tasks.run();  // returns once the exchange finished; the task thread never blocked on the browser
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(*out) << out->error();
  EXPECT_TRUE((*out)->refresh_token.has_value());

  std::optional<std::expected<RefreshedTokens, RefreshError>> refreshed;
  // run() left the context stopped when it ran out of work. Without restart() the second run()
  // would return at once and the refresh would not execute.
  tasks.restart();
  boost::asio::co_spawn(tasks,
                        refresh_mail_token_async(blocking, MailOAuthClient{endpoints_.google_token, "client-1", {}, {}},
                                                 *(*out)->refresh_token),
                        [&](std::exception_ptr, std::expected<RefreshedTokens, RefreshError> r) { refreshed = r; });
  tasks.run();
  ASSERT_TRUE(refreshed.has_value());
  EXPECT_TRUE(refreshed->has_value());
  blocking.join();
}

}  // namespace
}  // namespace tevra
