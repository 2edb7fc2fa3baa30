// A lease that opens a new session for an OAuth account logs in with XOAUTH2
// against a scripted server: the exact SASL response, the server's second
// challenge answered again, and a refusal counted as a failed connect.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "mail/actor/account_actor.h"
#include "peers/async.h"
#include "peers/scripted_imap.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

// `EVP_EncodeBlock` writes a closing NUL after the text, hence the extra byte. Four raw bytes need
// 4 * ((4 + 2) / 3) + 1 = 9 bytes of room; the call returns 8, and the resize cuts the NUL off.
std::string base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The session timeouts of 5 s lie well under the 30 s given to the runner, so a stalled exchange
// ends as a session error with a text to compare. The credential is handed out ready made, with no
// keychain or refresh involved.
std::shared_ptr<AccountActor> oauth_actor(std::uint16_t port) {
  auto actor = std::make_shared<AccountActor>();
  actor->account_id = "gmail:me@example.org";
  actor->imap = {"localhost", port};
  actor->session_options.connect_timeout = 5s;
  actor->session_options.read_timeout = 5s;
  actor->session_options.write_timeout = 5s;
  actor->load_credential = []() -> boost::asio::awaitable<std::expected<LoginSecret, ReauthReason>> {
    co_return LoginSecret{LoginKind::OAuthToken, "me@example.org", "ya29.token"};
  };
  return actor;
}

TEST(PooledConnect, oauth_accounts_log_in_with_xoauth2) {
  // The literal is split after `\x01` because a hex escape takes in every hex digit that follows,
  // and the `a` of `auth` is one.
  const std::string response = base64("user=me@example.org\x01" "auth=Bearer ya29.token\x01\x01");
  struct Case {
    const char* what;
    std::string answer;  // after the response
    std::optional<std::string> error;  // none: the lease holds a logged-in session
  };
  const Case cases[] = {
      {"accepted", R"({"send": "{tag} OK [CAPABILITY IMAP4rev1 IDLE] done"}, {"expect": "\\S+ CAPABILITY"},
                      {"send": "* CAPABILITY IMAP4rev1 IDLE X-GM-EXT-1"}, {"send": "{tag} OK"})",
       std::nullopt},
      {"refused after the error challenge",
       R"({"send": "+ eyJzdGF0dXMiOiI0MDAifQ=="}, {"expect_exact": ")" + response +
           R"("}, {"send": "{tag} NO [AUTHENTICATIONFAILED] Invalid credentials"})",
       "Connect(\"imap_auth_failed:no response: [AUTHENTICATIONFAILED] Invalid credentials\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server sends an empty challenge before it expects the token, so the response has to come
    // as a line of its own, not on the AUTHENTICATE line. In the refused case the answer holds a
    // second challenge, which must get the same response before the server says NO.
    const std::string script = R"([{"send": "* OK ready"}, {"expect": "\\S+ AUTHENTICATE XOAUTH2"}, {"send": "+ "},
                                   {"expect_exact": ")" + response + R"("}, )" + c.answer + "]";
    auto server = peers::ScriptedImap::start(script);
    ASSERT_TRUE(server) << server.error();
    auto actor = oauth_actor((*server)->port());
    peers::AsyncRunner run(30s);
    auto lease = run(lease_session(actor));
    if (!c.error) {
      ASSERT_TRUE(lease) << session_error_text(lease.error()) << "\n"
                         << testing::PrintToString((*server)->received());
      ASSERT_TRUE(lease->session);
      // Both capabilities come from the CAPABILITY reply after login. The OK line names IDLE but
      // not X-GM-EXT-1, so `gmail_ext` shows that the later reply was read.
      EXPECT_TRUE(lease->session->caps.idle);
      EXPECT_TRUE(lease->session->caps.gmail_ext);
      EXPECT_EQ(actor->connect_failures.load(), 0u);
      close_session(*lease->session);
    } else {
      ASSERT_FALSE(lease);
      EXPECT_EQ(session_error_text(lease.error()), *c.error);
      EXPECT_EQ(health(*actor), SyncState::offline);
      EXPECT_EQ(actor->connect_failures.load(), 1u);
      // A failed connect must give its permit back, or repeated refusals would use up the pool.
      EXPECT_EQ(free_permits(*actor), kPoolSessions);
    }
    // Entry 0 is the AUTHENTICATE command and entry 1 the first SASL response. The size check
    // keeps the index valid if the exchange broke off early.
    const auto received = (*server)->received();
    ASSERT_GE(received.size(), 2u);
    EXPECT_EQ(received[1], response);
  }
}

}  // namespace
}  // namespace tevra
