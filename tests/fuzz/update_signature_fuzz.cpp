// libFuzzer target for the update-signing key as configured and minisign signature files of
// updates: the input's first line is read as a key, the rest as a signature of "update".
// Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "context/updater/signature.h"

using namespace tevra::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  const std::string_view first = text.substr(0, nl);
  const std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  (void)parse_update_key(text);
  if (auto key = parse_update_key(first)) (void)verify_update_signature(*key, "update", rest);
  // A fixed key against the whole input as a signature.
  static const auto fixed = parse_update_key("RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3");
  if (fixed) (void)verify_update_signature(*fixed, "update", text);
  return 0;
}
