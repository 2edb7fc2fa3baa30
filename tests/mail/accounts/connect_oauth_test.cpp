#include <gtest/gtest.h>

#include "mail/accounts/account_fixture.h"
#include "mail/accounts/connect_oauth.h"
#include "peers/async.h"
#include "util/time.h"

namespace tevra {
namespace {

using boost::asio::awaitable;

struct OAuthConnectFixture : test::AccountHostFixture {
  peers::AsyncRunner run;
  MailAuthConfig config{.keychain_service = test::kService, .google_client_id = "gid",
                        .google_client_secret = "gsecret", .microsoft_client_id = "mid"};
  int exchanges = 0;
  OAuthClientChoice last_client;
  OAuthTokens tokens{.access_token = "at", .refresh_token = "rt", .expires_in = 1200};
  Result<GoogleUser> google{GoogleUser{.email = " Ann@Corp.Example ", .name = "Ann"}};
  std::function<void()> during_sign_in;

  void SetUp() override {
    AccountHostFixture::SetUp();
    restart_with(config);
  }
  void restart_with(const MailAuthConfig& c) {
    stop_mail_host(host);
    ASSERT_TRUE(start_mail_host(host, root.path(), "u", nullptr, c, recorder.services()));
  }
  OAuthConnectServices services() {
    return {.exchange = [this](OAuthClientChoice client) -> awaitable<Result<OAuthTokens>> {
              ++exchanges;
              last_client = client;
              if (during_sign_in) during_sign_in();
              co_return tokens;
            },
            .google_user = [this](std::string token) -> awaitable<Result<GoogleUser>> {
              EXPECT_EQ(token, tokens.access_token);
              co_return google;
            }};
  }
  Result<AccountView> connect_oauth_as(std::string provider, std::optional<std::string> email = std::nullopt,
                                       std::optional<std::string> depth = std::nullopt) {
    return run(connect_oauth(host, {provider, email, depth}, &bus, services()));
  }
};

TEST_F(OAuthConnectFixture, provider_and_address_decide_the_account) {
  struct Case {
    const char* provider;
    std::optional<std::string> email;
    std::optional<std::string> google_email;
    std::string answer;  // "id provider", or the error
    int exchanges;
  };
  const Case cases[] = {
      {" GMAIL ", std::nullopt, " Ann@Corp.Example ", "gmail:ann@corp.example google_workspace", 1},
      {"google_workspace", "ignored@x.org", "bob@gmail.com", "gmail:bob@gmail.com gmail", 1},
      {"outlook", " Ann@Outlook.COM ", std::nullopt, "outlook:ann@outlook.com outlook", 1},
      {"outlook", "no-at-sign", std::nullopt, "invalid_email", 1},
      {"outlook", "   ", std::nullopt, "invalid_email", 0},
      {"outlook", std::nullopt, std::nullopt, "invalid_email", 0},
      {"Custom", std::nullopt, std::nullopt, "invalid_host", 0},
      {"icloud", std::nullopt, std::nullopt, "invalid_host", 0},
      {"yahoo", std::nullopt, std::nullopt, "invalid_provider", 0},
  };
  for (const auto& c : cases) {
    exchanges = 0;
    if (c.google_email) google = GoogleUser{.email = *c.google_email, .name = std::nullopt};
    auto r = connect_oauth_as(c.provider, c.email);
    EXPECT_EQ(r ? r->id + " " + r->provider : r.error(), c.answer) << c.provider;
    EXPECT_EQ(exchanges, c.exchanges) << c.provider;
  }
  EXPECT_EQ(list_accounts_json(host)->size(), 3u);
}

TEST_F(OAuthConnectFixture, the_stored_credential_and_row) {
  google = GoogleUser{.email = "ann@gmail.com", .name = "Ann A."};
  auto view = connect_oauth_as("gmail", std::nullopt, "sixMonths");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->display_name, "Ann A.");
  EXPECT_EQ(std::string(history_depth_text(view->history_depth_days)), "sixMonths");
  EXPECT_TRUE(last_client.google);
  EXPECT_EQ(last_client.client_id, "gid");
  EXPECT_EQ(last_client.client_secret, "gsecret");
  auto stored = Json::parse(*credential("gmail:ann@gmail.com"));
  EXPECT_EQ(stored["kind"], "oauth");
  EXPECT_EQ(stored["access_token"], "at");
  EXPECT_EQ(stored["refresh_token"], "rt");
  EXPECT_NEAR(stored["expires_at"].get<double>(), now_ms() / 1000 + 1200, 5);

  // Without refresh token and lifetime: null and one hour.
  tokens = {.access_token = "at2", .refresh_token = std::nullopt, .expires_in = std::nullopt};
  ASSERT_TRUE(connect_oauth_as("gmail"));
  stored = Json::parse(*credential("gmail:ann@gmail.com"));
  EXPECT_EQ(stored["refresh_token"], nullptr);
  EXPECT_NEAR(stored["expires_at"].get<double>(), now_ms() / 1000 + 3600, 5);
  EXPECT_EQ(list_accounts_json(host)->size(), 1u);
}

TEST_F(OAuthConnectFixture, failures_after_the_sign_in_store_nothing) {
  google = GoogleUser{.email = std::nullopt, .name = "x"};
  EXPECT_EQ(connect_oauth_as("gmail").error(), "google_userinfo_missing_email");
  google = fail("google_userinfo_parse_failed:bad");
  EXPECT_EQ(connect_oauth_as("gmail").error(), "google_userinfo_parse_failed:bad");
  google = GoogleUser{.email = "ann@gmail.com"};
  EXPECT_EQ(connect_oauth_as("gmail", std::nullopt, "weekly").error(), "invalid_history_depth");
  EXPECT_TRUE(list_accounts_json(host)->empty());
  EXPECT_FALSE(credential("gmail:ann@gmail.com"));
}

TEST_F(OAuthConnectFixture, missing_configuration_and_host) {
  restart_with({.keychain_service = test::kService});
  EXPECT_EQ(connect_oauth_as("gmail").error(), "google_oauth_not_configured");
  EXPECT_EQ(connect_oauth_as("outlook", "a@b.c").error(), "microsoft_oauth_not_configured");
  EXPECT_EQ(connect_oauth_as("outlook").error(), "invalid_email");
  stop_mail_host(host);
  EXPECT_EQ(connect_oauth_as("gmail").error(), "mail_not_started");
  EXPECT_EQ(exchanges, 0);
}

TEST_F(OAuthConnectFixture, a_user_switch_during_the_sign_in_is_refused) {
  during_sign_in = [this] {
    stop_mail_host(host);
    ASSERT_TRUE(start_mail_host(host, root.path(), "v", nullptr, config, recorder.services()));
  };
  EXPECT_EQ(connect_oauth_as("gmail").error(), "mail_not_started");
  EXPECT_TRUE(list_accounts_json(host)->empty());
  EXPECT_FALSE(credential("gmail:ann@corp.example", "v"));
}

}  // namespace
}  // namespace tevra
