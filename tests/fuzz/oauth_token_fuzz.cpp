// libFuzzer target for token endpoint answers and the sign-in failure texts made from them.
// Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/auth/oauth_tokens.h"

using namespace tevra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_token_response(text);
  for (Provider p : {Provider::Gmail, Provider::Outlook}) (void)classify_oauth_error(p, text);
  return 0;
}
