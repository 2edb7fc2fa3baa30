/*
 * Builds a client TLS context that demands a verified certificate, then ties a single session to
 * the host it should reach. The context comes first, prepare_client runs before the handshake, and
 * verify_failure explains a handshake that failed.
 */
#include "net/tls/client_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace tevra::tls {

namespace {
std::string openssl_error_text(const char* what) {
  const unsigned long e = ERR_get_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}
}  // namespace

Result<std::unique_ptr<boost::asio::ssl::context>> make_client_context() {
  auto ctx = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* raw = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) return fail(openssl_error_text("tls minimum version"));
  if (SSL_CTX_set_default_verify_paths(raw) != 1) return fail(openssl_error_text("trust store"));
  // Without this, an OpenSSL client carries on with the handshake even when the certificate does
  // not verify.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

Status prepare_client(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  // No error means the host is an IP literal, which is matched against the certificate's addresses
  // and sent without SNI.
  if (!ec) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, addr.to_string().c_str()) != 1)
      return fail(openssl_error_text("certificate address check"));
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return fail(openssl_error_text("server name"));
  // Refuses wildcards that fill part of a label, such as "ma*" for "mail"; a whole-label "*" still
  // matches.
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, host.c_str()) != 1) return fail(openssl_error_text("certificate name check"));
  return {};
}

std::string verify_failure(SSL* ssl) {
  const long r = SSL_get_verify_result(ssl);
  if (r == X509_V_OK) return {};
  return X509_verify_cert_error_string(r);
}

}  // namespace tevra::tls
