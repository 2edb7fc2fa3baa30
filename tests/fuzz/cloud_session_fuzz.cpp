// libFuzzer target for the cloud session the page hands over (and the copy kept in the store).
// Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/auth_session.h"
#include "util/json_read.h"

using namespace tevra;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto parsed : {parse_ipc_json(text), parse_json(text)}) {
    if (!parsed) continue;
    (void)read_auth_session(*parsed);
    (void)parse_cloud_session(*parsed);
  }
  return 0;
}
