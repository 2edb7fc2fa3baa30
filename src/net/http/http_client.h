#pragma once
// A small blocking HTTP(S) client over libcurl. Every request has a connect timeout, an overall
// bound and a response size cap; TLS peers are always verified. Nothing here logs URLs, headers
// or bodies.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace tevra::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;
  Pairs headers;  // names lower-cased, in arrival order (of the last response when redirects were followed)
  std::string body;

  // The first header of that (lower-case) name.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Receives the body piece by piece instead of Response::body, with the status and headers of the
// answer (`head`, body empty) already in; false stops the transfer.
using BodyChunkSink = std::function<bool(const Response& head, std::string_view chunk)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Pairs headers;                             // "Name", "value"
  std::optional<std::string> bearer_token;   // sent as "Authorization: Bearer …"; never logged
  std::optional<std::string> body;           // sent as is (POST/PUT/PATCH)
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
  std::size_t max_response_bytes = 8 * 1024 * 1024;
  int max_redirects = 0;                     // 0: a redirect is answered as it is
  // CA bundle for verifying the server: this file, else SSL_CERT_FILE when set, else the system's.
  std::optional<std::string> ca_file;
  // When set, the body streams here (still bounded by max_response_bytes) and Response::body stays empty.
  BodyChunkSink on_body_chunk;
};


// Sends one request and waits for the whole answer. The error text says why no answer arrived
// (connection, TLS, timeout, size cap); any HTTP status is an answer.
[[nodiscard]] Result<Response> send(const Request& request);

// Why no answer arrived, and whether the request had already gone out (its bytes were written, so
// the server may have acted on it).
struct TransferError {
  enum class Stage {
    Request,       // before an answer's headers were complete: connection, TLS, timeout
    Body,          // reading the final answer's body failed
    BodyTooLarge,  // the body passed max_response_bytes (or declared that it would)
  };
  bool request_sent = false;
  std::string text;
  Stage stage = Stage::Request;
  std::optional<std::uint64_t> declared_length;  // BodyTooLarge refused on its Content-Length
};
[[nodiscard]] std::expected<Response, TransferError> send_checked(const Request& request);

// application/x-www-form-urlencoded text of the pairs, in their order.
[[nodiscard]] std::string form_encode(const Pairs& pairs);
// One component, form-encoded (space as "+").
[[nodiscard]] std::string form_encode_component(std::string_view text);

// "Bad Request" for 400 and so on; "<unknown status code>" for a number without a standard phrase.
[[nodiscard]] std::string reason_phrase(int status);

}  // namespace tevra::http
