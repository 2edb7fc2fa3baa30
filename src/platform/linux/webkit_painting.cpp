#include "platform/linux/webkit_painting.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tevra {

bool wants_cpu_painting(const std::filesystem::path& dri_dir, const char* user_choice) {
  if (user_choice != nullptr) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (std::string_view(it->path().filename().native()).starts_with("renderD")) return false;
  }
  return true;
}

void choose_webkit_painting() {
  if (wants_cpu_painting("/dev/dri", std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"))) {
    ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  }
}

}  // namespace tevra
