#pragma once
// Sending one finished message through Microsoft Graph (sendMail with the MIME bytes), with the
// outcome classes of SMTP submission. The token refresh and the HTTP exchange are handed in by
// the account task, so this holds only the request's form and the reading of its answer.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mail/send/send_outcome.h"

namespace tevra::send {

inline constexpr const char* kGraphSendMailPath = "/v1.0/me/sendMail";
inline constexpr const char* kGraphMailSendScope = "offline_access https://graph.microsoft.com/Mail.Send";

struct GraphRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// How the HTTP exchange ended.
struct GraphAnswer {
  enum class Kind { status, unreachable, no_response };
  Kind kind = Kind::status;
  int status = 0;
  std::string body;   // the answer body (status) or the client's error text
};

struct TokenFailure {
  bool invalid_grant = false;
  std::string text;
};

struct GraphSendServices {
  // A fresh access token from the account's refresh token, for every message.
  std::function<std::expected<std::string, TokenFailure>()> refresh_token;
  std::function<GraphAnswer(const GraphRequest&)> post;
};

[[nodiscard]] GraphRequest graph_send_request(const std::string& message, const std::string& access_token);
[[nodiscard]] SendOutcome classify_graph_answer(const GraphAnswer& answer);
[[nodiscard]] SendOutcome graph_send_mail(const GraphSendServices& services, const std::string& message);

}  // namespace tevra::send
