/*
 * Sends a finished MIME message in one attempt: get an access token, wrap the message in a
 * request, post it and turn the answer into a send outcome. A token failure ends the attempt
 * before anything is posted. Nothing is retried here; the failure kind tells the caller how the
 * attempt ended.
 */
#include "mail/send/graph_send.h"

#include "mail/send/mime_encode.h"

namespace tevra::send {

namespace {
SendOutcome failed(SendFailureKind kind, std::string text) { return std::unexpected(SendFailure{kind, std::move(text)}); }
}  // namespace

// sendMail accepts a MIME message as base64 under text/plain, so the body is one base64 string
// without line breaks.
GraphRequest graph_send_request(const std::string& message, const std::string& access_token) {
  return GraphRequest{.method = "POST",
                      .path = kGraphSendMailPath,
                      .headers = {{"Authorization", "Bearer " + access_token}, {"Content-Type", "text/plain"}},
                      .body = base64(message)};
}

SendOutcome classify_graph_answer(const GraphAnswer& a) {
  switch (a.kind) {
    case GraphAnswer::Kind::unreachable: return failed(SendFailureKind::transient, "graph_unreachable:" + a.body);
    case GraphAnswer::Kind::no_response: return failed(SendFailureKind::unknown, "graph_no_response:" + a.body);
    case GraphAnswer::Kind::status: break;
  }
  if (a.status >= 200 && a.status <= 299) return {};
  // Permanent is the starting point, so 400 or 403 stays there, while 429 becomes transient. A 503
  // becomes unknown, since the server may have taken the message before it failed.
  SendFailureKind kind = SendFailureKind::permanent;
  if (a.status == 401 || a.status == 408 || a.status == 429) kind = SendFailureKind::transient;
  if (a.status >= 500 && a.status <= 599) kind = SendFailureKind::unknown;
  return failed(kind, "graph_" + std::to_string(a.status) + ":" + a.body);
}

SendOutcome graph_send_mail(const GraphSendServices& services, const std::string& message) {
  // Calling an empty std::function would throw, so a missing service is reported as a failure
  // first.
  if (!services.refresh_token || !services.post) return failed(SendFailureKind::permanent, "graph_send_unavailable");
  auto token = services.refresh_token();
  if (!token) {
    if (token.error().invalid_grant) return failed(SendFailureKind::permanent, "graph_consent_required");
    return failed(SendFailureKind::transient, "graph_token:" + token.error().text);
  }
  // The token is a header value: a line break in it would inject headers.
  if (token->find_first_of("\r\n") != std::string::npos)
    return failed(SendFailureKind::transient, "graph_token:invalid access token");
  return classify_graph_answer(services.post(graph_send_request(message, *token)));
}

}  // namespace tevra::send
