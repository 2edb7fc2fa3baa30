#include "app/restart.h"

#include "shared/config.h"

namespace tevra {

std::filesystem::path restart_program_path() {
  // Inside an AppImage our own executable lives in its mount, which ends with us and still holds
  // the old version; the AppImage file itself starts whatever is in place now.
  if (auto appimage = env_var("APPIMAGE")) return *appimage;
  return "/proc/self/exe";
}

}  // namespace tevra
