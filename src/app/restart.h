#pragma once
// What a restart starts: the AppImage the program was started from ($APPIMAGE, which an update
// may just have replaced), else the program's own executable.
#include <filesystem>

namespace tevra {

[[nodiscard]] std::filesystem::path restart_program_path();

}  // namespace tevra
