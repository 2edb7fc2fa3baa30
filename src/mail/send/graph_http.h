#pragma once
// The Microsoft Graph sender's real services: a fresh Mail.Send access token from the account's
// refresh token for every message, and the sendMail request over the HTTP client. Blocking.
#include <string>

#include "mail/send/graph_send.h"
#include "net/http/http_client.h"

namespace tevra::send {

struct GraphEndpoints {
  std::string token_endpoint;  // the identity platform's v2.0 token endpoint of the common tenant
  std::string graph_origin;    // "https://graph.microsoft.com"

  [[nodiscard]] static GraphEndpoints production();
  // The same paths under another origin (tests).
  [[nodiscard]] static GraphEndpoints at(const std::string& origin);
};

// unreachable when the request never went out; no_response when it may have reached the server.
[[nodiscard]] GraphAnswer graph_answer_of(const std::expected<http::Response, http::TransferError>& exchange);

[[nodiscard]] GraphAnswer graph_http_post(const std::string& origin, const GraphRequest& request);

[[nodiscard]] GraphSendServices make_graph_send_services(const GraphEndpoints& endpoints, const std::string& client_id,
                                                         const std::string& refresh_token);

}  // namespace tevra::send
