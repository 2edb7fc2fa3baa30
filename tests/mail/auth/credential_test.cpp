/*
 * Checks how mail credentials are written as JSON, read back, and turned into a login secret for a
 * session. The JSON tests need no store, while the `SessionCredential` tests run over an in-memory
 * secret backend that is replaced before each test. There a load reads the stored entry, refreshes
 * an OAuth token that is about to expire, stores the result, and reports through callbacks into
 * `Actor`, which records what was done. The order matters: once a load has marked the account for
 * reconnecting, a later one with the same `Actor` stops before it refreshes. The last tests cover
 * how entry names keep users and services apart.
 */
#include <gtest/gtest.h>

#include <limits>

#include "mail/auth/credential.h"
#include "mail/auth/keychain.h"
#include "mail/auth/session_credential.h"
#include "platform/secret_backend.h"

namespace tevra {
namespace {

// The text is compared byte for byte, so field order counts and a missing refresh token is written
// as `null`, not left out. A negative expiry is written as it is.
TEST(CredentialJson, WritesTheExactForms) {
  EXPECT_EQ(serialize_credential(PasswordCredential{"p\"w\\"}).value(), R"({"kind":"password","password":"p\"w\\"})");
  EXPECT_EQ(serialize_credential(OAuthCredential{"a", std::nullopt, 17}).value(),
            R"({"kind":"oauth","access_token":"a","refresh_token":null,"expires_at":17})");
  EXPECT_EQ(serialize_credential(OAuthCredential{"a", "r", -5}).value(),
            R"({"kind":"oauth","access_token":"a","refresh_token":"r","expires_at":-5})");
  for (const Credential& c : {Credential(PasswordCredential{"é 🔑"}), Credential(OAuthCredential{"a", "r", 9})}) {
    EXPECT_EQ(parse_credential(serialize_credential(c).value()).value(), c);
  }
}

// Reading is strict about values but not about layout: fields may come in any order, an unknown
// one such as `scope` is skipped, an absent refresh token reads as none, and an array gives the
// fields by position. Repeated known fields, fractions and strings for the expiry, and text after
// the object are refused. 9223372036854775808 is one more than a signed 64-bit integer can hold.
TEST(CredentialJson, ReadsStrictly) {
  struct Case {
    const char* text;
    std::optional<Credential> want;  // none: an error
    const char* error_has = "";
  } cases[] = {
      {R"({"password":"x","kind":"password"})", PasswordCredential{"x"}},
      {R"( {"kind":"oauth","expires_at":5,"access_token":"a","scope":"s"} )", OAuthCredential{"a", std::nullopt, 5}},
      {R"(["oauth","a","r",7])", OAuthCredential{"a", "r", 7}},
      {R"({"kind":"oauth","access_token":"a"})", std::nullopt, "missing field `expires_at`"},
      {R"({"kind":"oauth","access_token":"a","expires_at":1.5})", std::nullopt, "1.5"},
      {R"({"kind":"oauth","access_token":"a","expires_at":"5"})", std::nullopt, "invalid type"},
      {R"({"kind":"oauth","access_token":"a","expires_at":9223372036854775808})", std::nullopt, ""},
      {R"({"kind":"imap"})", std::nullopt, "unknown variant `imap`"},
      {R"({"kind":"password","kind":"password","password":"x"})", std::nullopt, "duplicate field `kind`"},
      {R"({"kind":"password","password":"x","password":"y"})", std::nullopt, "duplicate field `password`"},
      {R"({"password":"x"})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"password","password":"x"} trailing)", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_credential(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      // An empty `error_has` is found at position 0 of any text, so those rows only ask that there
      // is an error.
      EXPECT_NE(r.error().find(c.error_has), std::string::npos) << r.error();
    }
  }
}

// The account task's side of a credential load, recording what the load did to it.
struct Actor {
  // Starts at 0. The load sets it to 5 when only the user can help, by signing in again, and a
  // later load that finds 5 does not go on.
  int health = 0;
  int reconnect_marks = 0;
  int refreshes = 0;
  std::int64_t now = 1'000'000;
  std::function<std::expected<RefreshedTokens, RefreshError>(std::string_view)> refresh;
  bool with_client = true;

  // The callbacks capture `this`, so the `Actor` must outlive the source and must not be moved
  // while the source is in use.
  SessionCredentialSource source() {
    SessionCredentialSource s;
    s.service = "svc";
    s.user_id = "u1";
    s.account_id = "gmail:a@b.com";
    s.login_name = "a@b.com";
    if (with_client) s.oauth_client = MailOAuthClient{"https://unused/token", "cid", {}, {}};
    s.now_seconds = [this] { return now; };
    s.health = [this] { return health; };
    s.set_health = [this](int h) { health = h; };
    s.mark_account_reconnect = [this](std::string_view id) {
      EXPECT_EQ(id, "gmail:a@b.com");
      ++reconnect_marks;
    };
    if (refresh) {
      // The count goes up before the client is checked, so `refreshes` counts every call,
      // including those turned down for want of a client.
      s.oauth_access_token = [this](const std::optional<MailOAuthClient>& c, std::string_view token)
          -> std::expected<RefreshedTokens, RefreshError> {
        ++refreshes;
        if (!c) return std::unexpected(RefreshError(std::string("no_oauth_client")));
        return refresh(token);
      };
    }
    return s;
  }
};

class SessionCredential : public ::testing::Test {
 protected:
  void SetUp() override { set_secret_backend(make_memory_secret_backend()); }
  // The entry name is written out by hand as `email_`, the user id, `_` and the account id. As
  // `stored` reads through `load_credential`, the tests also hold the two to the same naming.
  void store(const std::string& text) { ASSERT_TRUE(write_keychain_secret("svc", "email_u1_gmail:a@b.com", text)); }
  std::optional<Credential> stored() { return load_credential("svc", "u1", "gmail:a@b.com").value(); }
};

std::string reason_text(const std::expected<LoginSecret, ReauthReason>& r) {
  return r ? "login:" + r->secret : reauth_reason_text(r.error());
}

// One load per row, each from its own store and `Actor`. A token is used as it is only if it has
// more than 120 s left: at now = 1'000'000 an expiry of 1'000'121 logs in with the old token, and
// 1'000'120 causes a refresh. A refresh answer without a lifetime counts as 3600 s, which stores
// 1'003'600.
TEST_F(SessionCredential, OutcomesOfOneLoad) {
  const std::int64_t now = 1'000'000;
  auto oauth = [](std::int64_t exp, std::optional<std::string> refresh = "r1") {
    return serialize_credential(OAuthCredential{"old-access", std::move(refresh), exp}).value();
  };
  // Builds a refresh that first checks it was given the stored token `r1`. The inner lambda copies
  // both values, since it runs after this call has returned.
  auto ok_refresh = [](std::optional<std::string> rt, std::optional<std::int64_t> expires_in) {
    return [rt, expires_in](std::string_view token) -> std::expected<RefreshedTokens, RefreshError> {
      EXPECT_EQ(token, "r1");
      return RefreshedTokens{"new-access", rt, expires_in};
    };
  };
  // `want` is a prefix of the text from `reason_text`. The row with a refresh token of 1300
  // characters gets a new access token but can't store it, so the load fails as transient and the
  // old entry stays whole.
  struct Case {
    const char* name;
    std::optional<std::string> entry;
    std::function<std::expected<RefreshedTokens, RefreshError>(std::string_view)> refresh;
    std::string want;
    int health_after;
    std::optional<Credential> stored_after;  // checked when set
    bool with_client = true;
  } cases[] = {
      {"password", serialize_credential(PasswordCredential{"pw"}).value(), nullptr, "login:pw", 0, {}},
      {"token good for 121 s", oauth(now + 121), nullptr, "login:old-access", 0, {}},
      {"token good for 120 s is refreshed; refresh token kept; default lifetime", oauth(now + 120),
       ok_refresh(std::nullopt, std::nullopt), "login:new-access", 0, OAuthCredential{"new-access", "r1", now + 3600}},
      {"empty refresh token in the answer keeps the stored one", oauth(now), ok_refresh("", 60), "login:new-access", 0,
       OAuthCredential{"new-access", "r1", now + 60}},
      {"rotated refresh token is stored; negative lifetime kept", oauth(now - 5), ok_refresh("r2", -10),
       "login:new-access", 0, OAuthCredential{"new-access", "r2", now - 10}},
      {"largest expiry: the margin does not overflow", oauth(std::numeric_limits<std::int64_t>::max()), nullptr,
       "login:old-access", 0, {}},
      {"expired without refresh token", oauth(now, std::nullopt), nullptr, "account_reauth_required", 5, {}},
      {"refresh token revoked",
       oauth(now),
       [](std::string_view) -> std::expected<RefreshedTokens, RefreshError> {
         // A revoked grant can't be cured by trying again, so it asks for a new sign-in and sets
         // health 5. The stored entry is left as it was.
         return std::unexpected(RefreshError(InvalidGrant{}));
       },
       "account_reauth_required", 5, OAuthCredential{"old-access", "r1", now}},
      {"refresh failed otherwise",
       oauth(now),
       [](std::string_view) -> std::expected<RefreshedTokens, RefreshError> {
         // Any other refresh error counts as passing: health stays 0 and the account is not
         // marked, so a later load may try again.
         return std::unexpected(RefreshError(std::string("oauth_refresh_failed:500 Internal Server Error:x")));
       },
       "auth_transient:oauth_refresh_failed:500 Internal Server Error:x", 0, {}},
      {"no client for the provider", oauth(now), ok_refresh(std::nullopt, 1), "auth_transient:no_oauth_client", 0, {},
       false},
      {"refreshed credential too long to store", oauth(now), ok_refresh(std::string(1300, 'r'), 100),
       "auth_transient:failed to write keychain secret", 0, OAuthCredential{"old-access", "r1", now}},
      {"no entry", std::nullopt, nullptr, "account_secret_missing", 5, {}},
      {"unreadable entry", std::string("{\"kind\":\"imap\"}"), nullptr, "auth_transient:secret_decode_failed:", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `SetUp` runs once for the whole table, so each row needs its own empty store; otherwise the
    // "no entry" row would find what an earlier row left.
    set_secret_backend(make_memory_secret_backend());
    if (c.entry) store(*c.entry);
    Actor actor;
    // Rows that expect no refresh still get one that works. If the load called it by mistake, the
    // result would be `login:new-access` and the row would fail.
    actor.refresh = c.refresh ? c.refresh : ok_refresh(std::nullopt, 1);
    actor.with_client = c.with_client;
    auto r = load_session_credential(actor.source());
    auto text = reason_text(r);
    // Only the start is compared, because the decode error goes on with a parser message that the
    // table leaves open.
    EXPECT_TRUE(text.starts_with(c.want)) << text;
    EXPECT_EQ(actor.health, c.health_after);
    // The mark and health 5 go together: one mark when the user must sign in again, none for a
    // success or a transient error.
    EXPECT_EQ(actor.reconnect_marks, c.health_after == 5 ? 1 : 0);
    if (r) {
      EXPECT_EQ(r->user, "a@b.com");
      EXPECT_EQ(r->kind, c.want == "login:pw" ? LoginKind::Password : LoginKind::OAuthToken);
    }
    if (c.stored_after) EXPECT_EQ(stored(), c.stored_after);
  }
}

// The second load finds an expired token with a refresh token and a refresh that would work, so
// health 5 from the first load is all that stops it. The counts and the unchanged entry show that
// it ended before refreshing or marking again.
TEST_F(SessionCredential, AnAccountWaitingForReconnectTouchesNothing) {
  Actor actor;
  actor.refresh = [](std::string_view) -> std::expected<RefreshedTokens, RefreshError> {
    return RefreshedTokens{"x", {}, {}};
  };
  auto first = load_session_credential(actor.source());  // no entry: marks the account
  EXPECT_EQ(reason_text(first), "account_secret_missing");
  store(serialize_credential(OAuthCredential{"a", "r1", 0}).value());
  auto second = load_session_credential(actor.source());
  EXPECT_EQ(reason_text(second), "account_reauth_required");
  EXPECT_EQ(actor.refreshes, 0);
  EXPECT_EQ(actor.reconnect_marks, 1);
  EXPECT_EQ(stored(), Credential(OAuthCredential{"a", "r1", 0}));
}

TEST_F(SessionCredential, EntriesOfTwoCloudUsersAreSeparate) {
  auto handle1 = user_credential_store("u1", "svc");
  auto handle2 = user_credential_store("u2", "svc");
  ASSERT_TRUE(save_account_credential(handle1, "imap:x@y.z", PasswordCredential{"one"}));
  ASSERT_TRUE(save_account_credential(handle2, "imap:x@y.z", PasswordCredential{"two"}));
  EXPECT_EQ(read_keychain_secret("svc", "email_u1_imap:x@y.z").value(), R"({"kind":"password","password":"one"})");
  EXPECT_EQ(load_credential("svc", "u2", "imap:x@y.z").value(), Credential(PasswordCredential{"two"}));
  // A user without an entry gives an empty value, not an error.
  EXPECT_EQ(load_credential("svc", "u3", "imap:x@y.z").value(), std::nullopt);
}

TEST_F(SessionCredential, ForgettingAUserRemovesOnlyThatUsersMailEntries) {
  for (const char* user : {"email_u1_gmail:a@b.com", "email_u1_imap:c@d.org", "email_u1_x_gmail:a@b.com",
                           "email_u10_outlook:e@f.com", "runner-key:u1"}) {
    ASSERT_TRUE(write_keychain_secret("svc", user, "s"));
  }
  ASSERT_TRUE(write_keychain_secret("other", "email_u1_gmail:a@b.com", "s"));
  auto removed = delete_user_mail_credentials("svc", "u1");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 2);
  for (auto [service, user, kept] : {std::tuple{"svc", "email_u1_gmail:a@b.com", false},
                                     std::tuple{"svc", "email_u1_imap:c@d.org", false},
                                     std::tuple{"svc", "email_u1_x_gmail:a@b.com", true},
                                     std::tuple{"svc", "email_u10_outlook:e@f.com", true},
                                     std::tuple{"svc", "runner-key:u1", true},
                                     std::tuple{"other", "email_u1_gmail:a@b.com", true}}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(read_keychain_secret(service, user).value().has_value(), kept);
  }
  EXPECT_TRUE(delete_keychain_secret_reporting("svc", "email_u1_gmail:a@b.com"));  // already gone is fine
}

}  // namespace
}  // namespace tevra
