#pragma once

#include <filesystem>

namespace tevra {

// Whether the page should be painted on the CPU. A machine without a GPU render node has only
// Mesa's software GL; WebKit's GPU painting there runs Skia's GL backend on the CPU anyway, in
// worker threads whose GL contexts are shared with the compositor's, which is slower and has
// crashed the web process inside the software rasterizer. `user_choice` is the value of
// WEBKIT_SKIA_ENABLE_CPU_RENDERING, or null: a choice the user made is theirs.
bool wants_cpu_painting(const std::filesystem::path& dri_dir, const char* user_choice);

// Asks WebKit for CPU painting when `wants_cpu_painting` says so for /dev/dri. Runs first in
// main, before any thread exists: the web process inherits the environment.
void choose_webkit_painting();

}  // namespace tevra
