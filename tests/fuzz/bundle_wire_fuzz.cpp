// libFuzzer target for the bundle service's answer to a check. Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bundle/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto wire = tevra::bundle::parse_wire(text); wire && wire->kind == tevra::bundle::Wire::Kind::Update) {
    (void)tevra::bundle::parse_bundle_manifest(wire->offer.manifest);
  }
  return 0;
}
