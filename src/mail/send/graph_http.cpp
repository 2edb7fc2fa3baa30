/*
 * Connects the Graph send logic to real HTTP calls. make_graph_send_services packs two closures,
 * one that trades the refresh token for an access token and one that posts a request. Transfer and
 * token errors come back as values rather than exceptions, sorted so that the sender can tell a
 * temporary failure from a final or an uncertain one.
 */
#include "mail/send/graph_http.h"

#include <chrono>
#include <variant>

#include "mail/auth/oauth_tokens.h"

namespace tevra::send {

namespace {
// A stalled exchange must not hold the account's loop for ever; a message of a few MiB
// uploads well within this.
constexpr std::chrono::milliseconds kGraphRequestLimit{180'000};
constexpr std::chrono::milliseconds kGraphConnectLimit{15'000};
}  // namespace

GraphEndpoints GraphEndpoints::production() {
  return {"https://login.microsoftonline.com/common/oauth2/v2.0/token", "https://graph.microsoft.com"};
}

GraphEndpoints GraphEndpoints::at(const std::string& origin) {
  return {origin + "/common/oauth2/v2.0/token", origin};
}

// request_sent decides the kind: false gives unreachable, which classify_graph_answer calls
// transient, and true gives no_response, called unknown because the message may already be
// accepted. An HTTP error such as 503 is still Kind::status here.
GraphAnswer graph_answer_of(const std::expected<http::Response, http::TransferError>& exchange) {
  if (!exchange) {
    return GraphAnswer{exchange.error().request_sent ? GraphAnswer::Kind::no_response : GraphAnswer::Kind::unreachable,
                       0, exchange.error().text};
  }
  return GraphAnswer{GraphAnswer::Kind::status, exchange->status, exchange->body};
}

GraphAnswer graph_http_post(const std::string& origin, const GraphRequest& request) {
  http::Request r;
  r.method = request.method;
  r.url = origin + request.path;
  r.headers = request.headers;
  r.body = request.body;
  r.connect_timeout = kGraphConnectLimit;
  r.total_timeout = kGraphRequestLimit;
  r.max_response_bytes = 1024 * 1024;
  return graph_answer_of(http::send_checked(r));
}

GraphSendServices make_graph_send_services(const GraphEndpoints& endpoints, const std::string& client_id,
                                           const std::string& refresh_token) {
  GraphSendServices s;
  // The closures hold copies of the strings, so they may outlive the arguments they were built
  // from.
  s.refresh_token = [token_endpoint = endpoints.token_endpoint, client_id,
                     refresh_token]() -> std::expected<std::string, TokenFailure> {
    auto answer = refresh_oauth_token(token_endpoint, client_id, refresh_token, std::nullopt,
                                      std::string(kGraphMailSendScope));
    if (answer) return std::move(answer->access_token);
    // A refused grant is kept apart because graph_send_mail makes it permanent, while other token
    // errors stay transient.
    if (std::holds_alternative<InvalidGrant>(answer.error())) return std::unexpected(TokenFailure{true, {}});
    return std::unexpected(TokenFailure{false, std::get<std::string>(answer.error())});
  };
  s.post = [origin = endpoints.graph_origin](const GraphRequest& request) { return graph_http_post(origin, request); };
  return s;
}

}  // namespace tevra::send
