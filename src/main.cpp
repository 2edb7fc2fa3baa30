// The desktop program: builds the compiled-in application context on a thread of its own
// (8 MiB stack), then opens the window and runs the event loop.
#include <optional>

#include "app/fatal_exit.h"
#include "context/app_context.h"
#include "platform/linux/gui/run.h"
#include "platform/linux/webkit_painting.h"
#include "util/startup_trace.h"

int main(int argc, char** argv) {
  tevra::startup_mark("main");
  tevra::choose_webkit_painting();
  std::optional<tevra::context::AppContext> context;
  if (auto fatal = tevra::run_context_job(
          [&context] { context = tevra::context::build_app_context(tevra::context::builtin_assets()); })) {
    return *fatal;
  }
  tevra::startup_mark("context");
  return tevra::run_guarded([&] { return tevra::gui::run(*context, argc, argv); });
}
