// libFuzzer target for what a browser sends to the sign-in listener on the loopback address: the
// request line and its query. Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mail/auth/oauth_loopback.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tevra::callback_request_params(text);
  (void)tevra::parse_callback_query(text);
  return 0;
}
