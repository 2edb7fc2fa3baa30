#pragma once
#include "context/app_context.h"

namespace tevra::gui {

// Opens the window, runs the setup hook and the event loop; answers the process exit code.
int run(const context::AppContext& ctx, int argc, char** argv);

}  // namespace tevra::gui
