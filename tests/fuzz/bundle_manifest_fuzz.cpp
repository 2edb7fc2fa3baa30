// libFuzzer target for web-bundle manifests, completion records, minisign keys
// and signatures. Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bundle/manifest.h"

using namespace tevra::bundle;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_bundle_manifest(text);
  (void)parse_completion_record(text);
  if (auto key = parse_public_key(text)) (void)verify_signature(*key, "message", text);
  // A fixed key against the input as a signature.
  static const auto fixed = parse_public_key("RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3");
  if (fixed) (void)verify_signature(*fixed, "message", text);
  return 0;
}
