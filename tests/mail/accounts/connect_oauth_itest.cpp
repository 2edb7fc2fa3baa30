// OAuth connect through the real sign-in path: a scripted browser, the
// loopback redirect, the code exchange and Google's user info, against a fake
// of the providers' endpoints.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "mail/accounts/account_fixture.h"
#include "mail/accounts/connect_oauth.h"
#include "mail/auth/oauth_tokens.h"
#include "peers/async.h"
#include "peers/oauth_fake.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

// Runs the host against a local fake of both providers. Each test scripts the browser and then
// looks at what was stored and what the fake was asked.
struct OAuthConnectProviders : test::AccountHostFixture {
  // OpenSSL takes its default trust file from this variable, so it is set once, before any test
  // opens a TLS connection to the fake.
  static void SetUpTestSuite() { setenv("SSL_CERT_FILE", test::test_ca_file().c_str(), 1); }

  std::unique_ptr<test::OAuthProviderFake> fake;
  boost::asio::thread_pool blocking{2};
  peers::AsyncRunner run{30s};

  void SetUp() override {
    AccountHostFixture::SetUp();
    auto f = test::OAuthProviderFake::start({.client_id = "gid", .userinfo_email = " Ann@Corp.Example ",
                                             .userinfo_name = "Ann"});
    // A fatal failure here skips the test body, but TearDown still runs.
    ASSERT_TRUE(f) << f.error();
    fake = std::move(*f);
    // The base class started the host without OAuth client ids, so it is stopped and started again
    // with them. Both ids are "gid", the one client id the fake is given.
    stop_mail_host(host);
    ASSERT_TRUE(start_mail_host(host, root.path(), "u", nullptr,
                                {.keychain_service = test::kService, .google_client_id = "gid",
                                 .microsoft_client_id = "gid"},
                                recorder.services()));
  }
  void TearDown() override {
    // Joining waits for work still on the pool before the base class stops the host.
    blocking.join();
    AccountHostFixture::TearDown();
  }
  Result<AccountView> connect_with(test::ScriptedBrowser& browser, const std::string& provider,
                                   std::optional<std::string> email = std::nullopt) {
    auto endpoints = OAuthEndpoints::at(fake->origin());
    // The browser is captured by reference, which holds because run() waits for the connect to
    // finish before this function returns. The ten-second callback wait lies well inside the
    // runner's thirty seconds.
    OAuthServiceSettings settings{.open_browser = [&](std::string_view url) { return browser.open(url); },
                                  .blocking = &blocking,
                                  .google_authorization = endpoints.google_authorization,
                                  .google_token = endpoints.google_token,
                                  .google_userinfo = endpoints.google_userinfo,
                                  .microsoft_authorization = endpoints.microsoft_authorization,
                                  .microsoft_token = endpoints.microsoft_token,
                                  .ca_file = test::test_ca_file(),
                                  .callback_wait = 10s};
    return run(connect_oauth(host, {provider, email, std::nullopt}, &bus, make_oauth_connect_services(settings)));
  }
};

TEST_F(OAuthConnectProviders, google_sign_in_stores_the_workspace_account_with_its_tokens) {
  test::ScriptedBrowser browser;
  auto view = connect_with(browser, "gmail");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->id, "gmail:ann@corp.example");
  // The request said "gmail", but corp.example is not a Gmail domain, so the account is stored as
  // Workspace. The id keeps the gmail: prefix.
  EXPECT_EQ(view->provider, "google_workspace");
  EXPECT_EQ(view->display_name, "Ann");
  // The browser was sent to Google's authorization endpoint with the mail scope first.
  EXPECT_NE(browser.opened_url().find("scope=https%3A%2F%2Fmail.google.com%2F+openid+email"), std::string::npos)
      << browser.opened_url();
  // Read from the credential store and not from the returned view, so this proves that the tokens
  // were saved.
  auto stored = parse_credential(*credential("gmail:ann@corp.example"));
  ASSERT_TRUE(stored);
  const auto& oauth = std::get<OAuthCredential>(*stored);
  EXPECT_FALSE(oauth.access_token.empty());
  EXPECT_TRUE(oauth.refresh_token);
  // The user-info request carried the new access token.
  bool asked = false;
  for (const auto& r : fake->requests()) {
    // count() comes first because at() throws when the header is missing. If there were several
    // user-info requests, the last one would decide.
    if (r.path == "/v1/userinfo") asked = r.headers.count("authorization") && r.headers.at("authorization") == "Bearer " + oauth.access_token;
  }
  EXPECT_TRUE(asked);
}

TEST_F(OAuthConnectProviders, a_refused_sign_in_stores_nothing) {
  // The fake is already running, so the refusal applies to the sign-in started below.
  fake->settings().authorize_error = "access_denied";
  test::ScriptedBrowser browser;
  auto view = connect_with(browser, "outlook", "ann@outlook.com");
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "auth_transient:access_denied");  // classified for the page
  // The account list must stay empty too: a refused sign-in may not leave a half-connected account
  // behind.
  EXPECT_TRUE(list_accounts_json(host)->empty());
}

}  // namespace
}  // namespace tevra
