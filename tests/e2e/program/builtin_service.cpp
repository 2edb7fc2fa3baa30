// The bundle service of the test-only program `tevra-e2e-bundles`: a loopback HTTPS service on
// the port the end-to-end test chose (TEVRA_E2E_BUNDLE_PORT) and the public half of the key made
// for the tests in this build folder. Linked in place of the program's own values; never shipped.
#include <cstdlib>
#include <string>

#include "bundle/builtin_service.h"
#include "e2e_bundle_key.h"

namespace tevra::bundle {

namespace {

bool is_port(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long n = std::stoul(text);
  return n >= 1 && n <= 65535;
}

}  // namespace

BuiltinBundleService builtin_bundle_service() {
  BuiltinBundleService service;
  const char* port = std::getenv("TEVRA_E2E_BUNDLE_PORT");
  // Only the port is the test's to choose: the host stays loopback and the key stays the test key.
  if (port && is_port(port)) {
    service.endpoints =
        "https://127.0.0.1:" + std::string(port) + "/desktop/production/{{target}}/{{arch}}/{{current_version}}";
  }
  service.production_key = TEVRA_E2E_BUNDLE_KEY;
  return service;
}

}  // namespace tevra::bundle
