// libFuzzer target for message bodies: MIME parsing with GMime, the text and
// HTML views, HTML to text with gumbo, and single fetched parts.
// Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/mime/parse_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tevra::mime::parse_body(text);
  (void)tevra::mime::html_to_text(text);
  (void)tevra::mime::decode_single_part(text);
  return 0;
}
