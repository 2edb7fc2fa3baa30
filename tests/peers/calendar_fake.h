#pragma once
// Trust for the calendar tests' peers: one CA bundle holding both the shared test CA (Radicale)
// and the HTTPS fake's own certificate, set as SSL_CERT_FILE for the whole test program.
#include <string>

namespace tevra::test {

// Points SSL_CERT_FILE at the bundle (made once); the bundle's path.
const std::string& trust_calendar_test_peers();

}  // namespace tevra::test
