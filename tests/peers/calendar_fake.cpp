#include "peers/calendar_fake.h"

#include <cstdlib>

#include "peers/oauth_fake.h"
#include "peers/test_ca.h"

namespace tevra::test {

const std::string& trust_calendar_test_peers() {
  static const std::string bundle = [] {
    const auto& ca = peers::TestCa::shared();
    std::string path = (ca.dir / "calendar-bundle.pem").string();
    std::string text = peers::read_file(ca.ca_cert) + "\n" + peers::read_file(test_ca_file());
    (void)peers::write_file(path, text);
    return path;
  }();
  // Set on every call: another helper of the same program may have pointed it elsewhere.
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  return bundle;
}

}  // namespace tevra::test
