#pragma once
// Client-side TLS settings shared by the protocol clients: TLS 1.2 or newer, the
// system trust store (OpenSSL honours SSL_CERT_FILE and SSL_CERT_DIR, which is how
// tests trust their own CA), SNI and host-name verification. Includes Asio's SSL
// header, so only .cpp files should include this.
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "util/result.h"

typedef struct ssl_st SSL;

namespace tevra::tls {

// A fresh context per connection; nothing is cached between sessions.
[[nodiscard]] Result<std::unique_ptr<boost::asio::ssl::context>> make_client_context();

// Sets SNI (host names only, never IP literals) and the name or address the
// server's certificate must match. Call before the handshake.
[[nodiscard]] Status prepare_client(SSL* ssl, const std::string& host);

// The certificate verification failure of a finished handshake, or "" when the
// chain was accepted; added to handshake errors so the cause is visible.
std::string verify_failure(SSL* ssl);

}  // namespace tevra::tls
