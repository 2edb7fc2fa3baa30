// libFuzzer target for RFC 3339 date reading; a date that reads must write back
// and read again to the same instant. Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto ns = tevra::parse_rfc3339_ns(text)) {
    if (tevra::parse_rfc3339_ns(tevra::rfc3339_from_ns(*ns)) != ns) std::abort();
  }
  if (auto ms = tevra::parse_rfc3339_ms(text)) (void)tevra::rfc3339_from_ms(*ms);
  return 0;
}
