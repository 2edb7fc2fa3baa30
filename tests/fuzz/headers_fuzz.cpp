// libFuzzer target for message header blocks: the fields threading and the
// lists read (addresses, dates, ids, list headers). Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/sync/headers_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tevra::parse_header_fields(text);
  (void)tevra::normalize_message_id(text);
  return 0;
}
