#pragma once
// One generated test CA per test program, and server certificates it signs.
// Clients trust it through SSL_CERT_FILE, which OpenSSL's default verify paths
// (and so our TLS code) honour.
//
//   const peers::TestCa& ca = peers::TestCa::shared();   // created once, trusted via SSL_CERT_FILE
//   ca.server_cert, ca.server_key                        // localhost and 127.0.0.1
//   auto other = ca.issue("wrong", {"DNS:wrong.example"}); // a certificate for some other name
#include <filesystem>
#include <string>
#include <vector>

#include "peers/process.h"
#include "util/result.h"

namespace tevra::peers {

struct IssuedCert {
  std::filesystem::path cert, key;
};

class TestCa {
 public:
  // Creates the CA and a server certificate for localhost and 127.0.0.1 in a
  // temporary folder on first use, and points SSL_CERT_FILE at the CA. Fails
  // the process (abort with a message) when openssl is missing.
  static const TestCa& shared();

  std::filesystem::path dir, ca_cert, ca_key, server_cert, server_key;

  // Another certificate signed by the CA; `sans` as in subjectAltName ("DNS:x", "IP:1.2.3.4").
  [[nodiscard]] Result<IssuedCert> issue(const std::string& name, const std::vector<std::string>& sans) const;

 private:
  static Result<TestCa> create(const std::filesystem::path& dir);
};

}  // namespace tevra::peers
