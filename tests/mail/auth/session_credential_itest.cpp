// A session's credential load refreshing at a fake provider over HTTPS.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mail/auth/credential.h"
#include "mail/auth/session_credential.h"
#include "peers/oauth_fake.h"
#include "platform/secret_backend.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

// Saves a credential to an in-memory secret store and lets a session load it, with the refresh
// going to the fake provider.
class SessionRefresh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("SSL_CERT_FILE", test::test_ca_file().c_str(), 1); }
  // The backend is global to the process, so each test begins with an empty store and leaves none
  // of its secrets to the next.
  void SetUp() override { set_secret_backend(make_memory_secret_backend()); }
  void TearDown() override { set_secret_backend(make_memory_secret_backend()); }

  SessionCredentialSource source(const test::OAuthProviderFake& fake, std::atomic<int>* marks) {
    SessionCredentialSource s;
    s.service = "svc";
    s.user_id = "u1";
    s.account_id = "outlook:a@b.com";
    s.login_name = "a@b.com";
    s.oauth_client = build_mail_oauth_client(Provider::Outlook, MailAuthConfig{"svc", {}, {}, "client-1"},
                                             OAuthEndpoints::at(fake.origin()));
    // A fixed clock makes the new expiry exact, and a stored expiry of 0 lies far in its past.
    s.now_seconds = [] { return std::int64_t{2'000'000'000}; };
    // The counter is reached through a pointer and must outlive the source. It is atomic because
    // several threads may report at once.
    s.mark_account_reconnect = [marks](std::string_view) { ++*marks; };
    return s;
  }
};

TEST_F(SessionRefresh, ConcurrentLoadsOfOneAccountRefreshOnce) {
  // The provider rotates refresh tokens: a second refresh with the old token would be refused and
  // the account would wrongly need a new sign-in.
  test::OAuthProviderFake::Settings settings;
  settings.rotate_refresh_tokens = true;
  // Keeps the first refresh in flight long enough for the other threads to arrive during it, so
  // that the loads really overlap.
  settings.token_delay = 150ms;
  auto fake = test::OAuthProviderFake::start(settings);
  ASSERT_TRUE(fake) << fake.error();
  (*fake)->add_refresh_token("r1");
  // An expiry of 0 makes the stored access token count as expired, which forces a refresh.
  ASSERT_TRUE(save_account_credential({"svc", "u1"}, "outlook:a@b.com", OAuthCredential{"old", "r1", 0}));

  std::atomic<int> marks{0};
  std::vector<std::string> tokens(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < tokens.size(); ++i) {
    // The index is copied, since the loop goes on changing it. Each thread writes its own slot of
    // a vector already at full size, so no lock is needed.
    threads.emplace_back([&, i] {
      auto r = load_session_credential(source(**fake, &marks));
      tokens[i] = r ? r->secret : reauth_reason_text(r.error());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ((*fake)->refresh_grants(), 1);
  EXPECT_EQ(marks.load(), 0);
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
  EXPECT_TRUE(tokens[0].starts_with("access-")) << tokens[0];
  auto stored = load_credential("svc", "u1", "outlook:a@b.com").value();
  ASSERT_TRUE(stored);
  const auto& oauth = std::get<OAuthCredential>(*stored);
  EXPECT_EQ(oauth.access_token, tokens[0]);
  // The rotated token must have replaced "r1" in the store, or the next refresh would present a
  // token the provider no longer accepts.
  EXPECT_TRUE(oauth.refresh_token->starts_with("refresh-"));
  EXPECT_EQ(oauth.expires_at, 2'000'000'000 + 3599);
}

TEST_F(SessionRefresh, ARevokedRefreshTokenAsksForReconnection) {
  auto fake = test::OAuthProviderFake::start({});
  ASSERT_TRUE(fake) << fake.error();
  (*fake)->add_refresh_token("r1");
  (*fake)->revoke_refresh_token("r1");
  ASSERT_TRUE(save_account_credential({"svc", "u1"}, "outlook:a@b.com", OAuthCredential{"old", "r1", 0}));
  std::atomic<int> marks{0};
  auto r = load_session_credential(source(**fake, &marks));
  ASSERT_FALSE(r);
  EXPECT_EQ(reauth_reason_text(r.error()), "account_reauth_required");
  // The account is marked once, through the source's callback, besides the error being returned.
  EXPECT_EQ(marks.load(), 1);
  // The stored credential is left for the user's new sign-in to replace.
  EXPECT_EQ(load_credential("svc", "u1", "outlook:a@b.com").value(),
            Credential(OAuthCredential{"old", "r1", 0}));
}

}  // namespace
}  // namespace tevra
