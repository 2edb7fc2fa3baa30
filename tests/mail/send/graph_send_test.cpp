// Graph sending: the request's form and the class of every answer, with scripted token and
// HTTP answers (Microsoft Graph cannot run here).
#include <gtest/gtest.h>

#include "mail/send/graph_send.h"

namespace tevra::send {
namespace {

TEST(GraphSend, RequestCarriesTheMessageAsBase64) {
  const auto r = graph_send_request("Subject: x\r\n\r\nhi", "tok");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1.0/me/sendMail");
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer tok"},
                                                                        {"Content-Type", "text/plain"}}));
  // The whole message is encoded, headers and blank line included. Its 16 bytes are five groups of
  // three and one byte over, hence 24 characters ending in two padding signs.
  EXPECT_EQ(r.body, "U3ViamVjdDogeA0KDQpoaQ==");
}

TEST(GraphSend, OutcomeTable) {
  using K = SendFailureKind;
  using A = GraphAnswer::Kind;
  // An empty kind stands for a successful send, in which case the text is not looked at.
  struct Case {
    std::expected<std::string, TokenFailure> token;
    GraphAnswer answer;
    std::optional<K> kind;
    std::string text;
  };
  // Only the first flag of a TokenFailure separates lost consent, which is permanent, from a
  // passing fault that keeps its own text. A token containing a line break is refused because it
  // would end the Authorization header early and start another one.
  const std::vector<Case> cases = {
      {"t", {A::status, 202, ""}, std::nullopt, ""},
      {"t", {A::status, 401, "expired"}, K::transient, "graph_401:expired"},
      {"t", {A::status, 429, ""}, K::transient, "graph_429:"},
      {"t", {A::status, 503, "busy"}, K::unknown, "graph_503:busy"},
      {"t", {A::status, 400, "bad mime"}, K::permanent, "graph_400:bad mime"},
      {"t", {A::unreachable, 0, "could not connect"}, K::transient, "graph_unreachable:could not connect"},
      {"t", {A::no_response, 0, "reset"}, K::unknown, "graph_no_response:reset"},
      {std::unexpected(TokenFailure{true, "invalid_grant"}), {}, K::permanent, "graph_consent_required"},
      {std::unexpected(TokenFailure{false, "timeout"}), {}, K::transient, "graph_token:timeout"},
      {"t\r\nX-Evil: 1", {}, K::transient, "graph_token:invalid access token"},
  };
  for (const auto& c : cases) {
    // Counted per case, so that a failure before the request can be told from one after it.
    int posts = 0;
    GraphSendServices s{.refresh_token = [&] { return c.token; },
                        .post = [&](const GraphRequest&) { ++posts; return c.answer; }};
    const auto out = graph_send_mail(s, "m");
    if (!c.kind) {
      EXPECT_TRUE(out);
      continue;
    }
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error().kind, *c.kind) << c.text;
    EXPECT_EQ(out.error().text, c.text);
    // Without a usable token nothing may be posted, so the message cannot have gone out in these
    // cases.
    if (!c.token || c.token->find('\n') != std::string::npos) {
      EXPECT_EQ(posts, 0) << c.text;
    }
  }
  // With neither service set the call gives an error and does not try to call an empty function.
  EXPECT_EQ(graph_send_mail({}, "m").error().text, "graph_send_unavailable");
}

}  // namespace
}  // namespace tevra::send
