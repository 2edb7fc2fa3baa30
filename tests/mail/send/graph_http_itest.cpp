// The Graph sender's real transport against a loopback HTTPS fake of the token endpoint and of
// Graph's sendMail: the token grant it asks for, the request it sends, and how answers and
// failed exchanges are classed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mail/send/graph_http.h"
#include "mail/send/mime_encode.h"
#include "net/http/http_client.h"
#include "peers/oauth_fake.h"
#include "peers/peer_port.h"
#include "peers/process.h"

namespace tevra::send {
namespace {

// The defaults describe a send that works, so a case names only the answers it changes.
struct Script {
  int token_status = 200;
  int send_status = 202;
  std::string send_body;
};

// Sets the certificate file so that the client accepts the fake's test certificate. If the fake
// does not start, the failure is recorded and null comes back, so callers must check the pointer
// before using it.
std::unique_ptr<test::HttpsFake> fake(const Script& script) {
  ::setenv("SSL_CERT_FILE", test::test_ca_file().c_str(), 1);
  // The script is captured by value because the handler runs after this function has returned;
  // with fake({}) the argument is a temporary that is gone by then.
  auto f = test::HttpsFake::start([script](const test::FakeRequest& r) -> test::FakeResponse {
    if (r.path == "/common/oauth2/v2.0/token") {
      if (script.token_status != 200) return {script.token_status, R"({"error":"invalid_grant"})"};
      return {200, R"({"access_token":"graph-token","token_type":"Bearer","expires_in":3600})"};
    }
    if (r.path == "/v1.0/me/sendMail") return {script.send_status, script.send_body};
    // Any other path gets a 404, so a wrong address in the sender ends in a failed outcome and
    // does not pass unnoticed.
    return {404, "{}"};
  });
  EXPECT_TRUE(f) << f.error();
  return f ? std::move(*f) : nullptr;
}

TEST(GraphHttp, sends_the_message_with_a_fresh_mail_send_token) {
  auto f = fake({});
  ASSERT_TRUE(f);
  // The long run of x makes the encoded body far longer than the 76 characters of a usual base64
  // line, so an encoder that wrapped its output would be caught by the line break check below.
  const std::string mime = "Subject: Hi\r\n\r\n" + std::string(200, 'x') + "\r\n";
  const auto services = make_graph_send_services(GraphEndpoints::at(f->origin()), "client-1", "refresh-1");
  EXPECT_EQ(graph_send_mail(services, mime), SendOutcome{});

  const auto requests = f->requests();
  // Exactly two requests, in this order: the refresh token is exchanged first, and the access
  // token from that answer then authorises the send.
  ASSERT_EQ(requests.size(), 2u);
  const auto form = requests[0].form();
  EXPECT_EQ(form.at("grant_type"), "refresh_token");
  EXPECT_EQ(form.at("client_id"), "client-1");
  EXPECT_EQ(form.at("refresh_token"), "refresh-1");
  EXPECT_EQ(form.at("scope"), "offline_access https://graph.microsoft.com/Mail.Send");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer graph-token");
  EXPECT_EQ(requests[1].headers.at("content-type"), "text/plain");
  EXPECT_EQ(requests[1].body, base64(mime));
  EXPECT_EQ(requests[1].body.find_first_of("\r\n"), std::string::npos);
}

// The text is "graph_", the status, a colon and the body, so an empty body leaves a bare colon as
// in "graph_429:". The last case fails at the token step: its invalid_grant answer becomes
// graph_consent_required, and the send status plays no part.
TEST(GraphHttp, answers_and_failures_take_the_outcome_classes) {
  using K = SendFailureKind;
  struct Case {
    const char* name;
    Script script;
    K kind;
    std::string text;
  };
  const Case cases[] = {
      {"refused", {.send_status = 403, .send_body = R"({"error":{"code":"ErrorAccessDenied"}})"}, K::permanent,
       R"(graph_403:{"error":{"code":"ErrorAccessDenied"}})"},
      {"throttled", {.send_status = 429}, K::transient, "graph_429:"},
      {"server trouble", {.send_status = 503, .send_body = "busy"}, K::unknown, "graph_503:busy"},
      {"consent gone", {.token_status = 400}, K::permanent, "graph_consent_required"},
  };
  for (const auto& c : cases) {
    // Each case gets its own fake, because the script is fixed when the fake starts.
    auto f = fake(c.script);
    ASSERT_TRUE(f);
    const auto services = make_graph_send_services(GraphEndpoints::at(f->origin()), "client-1", "refresh-1");
    const auto outcome = graph_send_mail(services, "Subject: x\r\n\r\nbody\r\n");
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().kind, c.kind) << c.name;
    EXPECT_EQ(outcome.error().text, c.text) << c.name;
  }
}

TEST(GraphHttp, a_request_that_never_left_is_unreachable_one_that_left_may_have_arrived) {
  // Nothing listens on this port: the connection is refused before anything is sent.
  const peers::ClosedPort closed;
  const auto answer = graph_http_post("https://127.0.0.1:" + std::to_string(closed.port()), graph_send_request("Subject: x\r\n\r\n", "t"));
  EXPECT_EQ(answer.kind, GraphAnswer::Kind::unreachable);
  EXPECT_FALSE(answer.body.empty());

  // A real reset after sending is hard to stage, so the transfer error is built by hand. Its flag
  // alone separates the two: true gives no_response, which graph_send_mail classes as unknown, and
  // false gives unreachable, which it classes as transient because no copy can have arrived.
  EXPECT_EQ(graph_answer_of(std::unexpected(http::TransferError{true, "reset"})).kind, GraphAnswer::Kind::no_response);
  EXPECT_EQ(graph_answer_of(std::unexpected(http::TransferError{false, "refused"})).kind,
            GraphAnswer::Kind::unreachable);
}

}  // namespace
}  // namespace tevra::send
