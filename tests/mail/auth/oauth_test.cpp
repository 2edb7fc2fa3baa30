/*
 * Checks the parts of the OAuth sign-in that need no network: the PKCE values, the authorization
 * URL, decoding the callback's query, reading the token answer and sorting provider errors. They
 * follow the order of a sign-in, in which the output of one step is the input of a later one. The
 * tests share no state and work on literal inputs, apart from random tokens and one seeded random
 * run. Error texts are compared exactly where other code sorts or shows them, and by prefix where
 * a library's message follows.
 */
#include <gtest/gtest.h>

#include <random>

#include "mail/auth/oauth_loopback.h"
#include "mail/auth/oauth_tokens.h"
#include "util/text.h"

namespace tevra {
namespace {

TEST(Pkce, ChallengeIsBase64UrlSha256OfTheVerifier) {
  // Digest worked out independently (Python's hashlib and base64), padding removed.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K9uhvoHfTZYOuBiC7mZl4E0rwU"), "lDvfPGB7EnlLld8eH-CZTU_XsE4jiPeDkSBHhuYPLuM");
  // Three bytes become four characters and the padding is dropped: 24 bytes give 8 × 4 = 32, and
  // 64 bytes give 21 × 4 = 84 plus two for the last byte.
  for (auto [bytes, chars] : {std::pair{24, 32}, std::pair{64, 86}}) {
    auto token = random_urlsafe_token(bytes);
    EXPECT_EQ(token.size(), static_cast<size_t>(chars));
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_NE(random_urlsafe_token(24), random_urlsafe_token(24));
  // The bytes FB FF split into the six-bit values 62, 63 and 60. The first two are the characters
  // in which the URL alphabet differs from the standard one, which would give "+/8=".
  EXPECT_EQ(base64url_no_pad("\xfb\xff"), "-_8");
}

// Empty pieces between ampersands are dropped, a piece without an equals sign becomes a name with
// an empty value, and the first equals sign splits, so "k=a=b" gives "a=b". A byte that isn't
// UTF-8 becomes U+FFFD, while "%zz" is no escape and stays as it is.
TEST(CallbackQuery, DecodesFormPairs) {
  struct Case {
    const char* query;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"code=a%2Fb+c&state=s", {{"code", "a/b c"}, {"state", "s"}}},
      {"state=one&state=two", {{"state", "two"}}},
      {"&&flag&code=&=v", {{"flag", ""}, {"code", ""}, {"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"bad=%FF%zz", {{"bad", "\xEF\xBF\xBD%zz"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_callback_query(c.query), c.want);
  }
}

TEST(CallbackQuery, AnyBytesDecodeToValidText) {
  // Queries come from whatever connects to the listener.
  const std::string alphabet[] = {"%", "+", "=", "&", "a", "0", "F", "%C3", "%A9", "%FF", "\xC3", "\xA9",
                                  "\xFF", "\xF0\x9F", "%ED%A0%80", "%F4%90%80%80", "%E0%80%AF", " "};
  // The fixed seed produces the same 3000 queries on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string q;
    for (int n = rng() % 24; n > 0; --n) q += alphabet[rng() % std::size(alphabet)];
    for (const auto& [k, v] : parse_callback_query(q)) {
      ASSERT_TRUE(is_valid_utf8(k)) << q;
      ASSERT_TRUE(is_valid_utf8(v)) << q;
    }
  }
}

// The endpoint already has a query, so the first added parameter must follow an ampersand and not
// a second question mark. Values are form-encoded: the space in "cid 1" and the one joining the
// two scopes become plus signs.
TEST(AuthorizationUrl, AppendsTheNineParametersAfterAnExistingQuery) {
  LoopbackAuthorization a{"https://idp.example/auth?tenant=x", "cid 1", {"openid", "https://mail.example/"}, "CH",
                          "Email"};
  auto url = build_authorization_url(a, "http://127.0.0.1:5555/oauth/callback", "ST");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url,
            "https://idp.example/auth?tenant=x&client_id=cid+1&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%"
            "3A5555%2Foauth%2Fcallback&scope=openid+https%3A%2F%2Fmail.example%2F&code_challenge=CH&code_challenge_"
            "method=S256&state=ST&access_type=offline&prompt=consent");
  a.authorization_endpoint = "not a url";
  auto bad = build_authorization_url(a, "http://127.0.0.1:1/oauth/callback", "ST");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("oauth_auth_url_failed:")) << bad.error();
}

// Null counts as absent and unknown fields are ignored, but a wrong type, a fraction or a repeated
// field fails the whole answer. 9223372036854775808 is one more than a signed 64-bit integer can
// hold. An array is read by position: access token, refresh token, lifetime.
TEST(TokenResponse, ReadsStrictly) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"access_token":"a"})", true},
      {R"({"access_token":"a","refresh_token":null,"expires_in":null,"extra":1})", true},
      {R"(["a","r",3600,"Bearer","s"])", true},
      {R"({"access_token":"a","expires_in":"3600"})", false},
      {R"({"access_token":"a","expires_in":1.5})", false},
      {R"({"access_token":"a","expires_in":9223372036854775808})", false},
      {R"({"access_token":"a","access_token":"b"})", false},
      {R"({"refresh_token":"r"})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_token_response(c.text).has_value(), c.ok);
  }
  auto full = parse_token_response(R"(["a","r",3600,"Bearer","s"])");
  EXPECT_EQ(full->refresh_token, "r");
  EXPECT_EQ(full->expires_in, 3600);
  EXPECT_EQ(parse_token_response(R"({"refresh_token":"r"})").error(), "missing field `access_token`");
}

// The same text can mean different things by provider: access_denied asks for an administrator at
// Gmail but is transient at Outlook, and AADSTS50173 counts as a lost sign-in just for Outlook.
// The more specific admin_policy_enforced wins over access_denied. Errors from other stages, such
// as a timeout, pass through unchanged.
TEST(ClassifyOAuthError, MapsProviderCodes) {
  struct Case {
    Provider provider;
    const char* text;
    const char* want;
  } cases[] = {
      {Provider::Gmail, "oauth_provider_error:access_denied", "admin_consent_required:access_denied"},
      {Provider::GoogleWorkspace, "oauth_token_exchange_failed:{\"error\":\"org_internal\"}",
       "admin_consent_required:org_internal"},
      {Provider::Gmail, "oauth_provider_error:access_denied admin_policy_enforced",
       "admin_consent_required:admin_policy_enforced"},
      {Provider::Gmail, "oauth_token_exchange_failed:{\"error\":\"invalid_grant\"}", "account_reauth_required"},
      {Provider::Gmail, "oauth_token_exchange_failed:AADSTS50173", "auth_transient:AADSTS50173"},
      {Provider::Outlook, "oauth_token_exchange_failed:AADSTS50173: expired", "account_reauth_required"},
      {Provider::Outlook, "oauth_provider_error:consent AADSTS90094", "admin_consent_required:AADSTS90094"},
      {Provider::Outlook, "oauth_provider_error:access_denied", "auth_transient:access_denied"},
      {Provider::Outlook, "oauth_provider_error:", "auth_transient:"},
      {Provider::Gmail, "oauth_provider_error:", "auth_transient:"},
      {Provider::Icloud, "oauth_provider_error:access_denied", "auth_transient:access_denied"},
      {Provider::Gmail, "oauth_callback_timeout", "oauth_callback_timeout"},
      {Provider::Outlook, "oauth_token_request_failed:refused", "oauth_token_request_failed:refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_oauth_error(c.provider, c.text), c.want);
  }
}

TEST(MailOAuthClient, GoogleSendsItsSecretMicrosoftItsScope) {
  // The fields are the service, the Google id, the Google secret and the Microsoft id. Distinct
  // values show which of them ends up in which client.
  MailAuthConfig config{"svc", "gid", "gsecret", "mid"};
  auto endpoints = OAuthEndpoints::at("https://fake");
  auto g = build_mail_oauth_client(Provider::GoogleWorkspace, config, endpoints);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->token_endpoint, "https://fake/token");
  EXPECT_EQ(g->client_secret, "gsecret");
  EXPECT_EQ(g->scope, std::nullopt);
  auto m = build_mail_oauth_client(Provider::Outlook, config, endpoints);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->token_endpoint, "https://fake/common/oauth2/v2.0/token");
  EXPECT_EQ(m->client_secret, std::nullopt);
  EXPECT_EQ(m->scope,
            "offline_access https://outlook.office.com/IMAP.AccessAsUser.All https://outlook.office.com/SMTP.Send");
  EXPECT_FALSE(build_mail_oauth_client(Provider::Icloud, config));
  EXPECT_FALSE(build_mail_oauth_client(Provider::Imap, config));
  // A missing client id refuses the provider even though a secret and the other provider's id are
  // present.
  EXPECT_FALSE(build_mail_oauth_client(Provider::Gmail, MailAuthConfig{"svc", {}, "s", "mid"}));
  EXPECT_FALSE(build_mail_oauth_client(Provider::Outlook, MailAuthConfig{"svc", "gid", {}, {}}));
}

}  // namespace
}  // namespace tevra
