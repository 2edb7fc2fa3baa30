#include "platform/linux/gui/run.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/restart.h"
#include "app/setup.h"
#include "app/setup_states.h"
#include "bundle/host.h"
#include "platform/linux/gui/gtk_app.h"
#include "platform/linux/gui/tray_indicator.h"
#include "platform/linux/libsecret_backend.h"
#include "platform/secret_backend.h"
#include "shared/fs_util.h"
#include "util/startup_trace.h"

namespace tevra::gui {
namespace {

gboolean on_terminate(gpointer data) {
  static_cast<GtkApp*>(data)->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run(const context::AppContext& ctx, int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while building tevra desktop application: cannot open the display\n");
    return 101;
  }
  startup_mark("gtk");
  g_set_prgname("tevra");
  g_set_application_name(ctx.config.product_name.c_str());

  auto data_root = resolve_data_root();
  if (!data_root) {
    std::fprintf(stderr, "error while running tevra desktop application: setup failed: %s\n",
                 data_root.error().c_str());
    return 1;
  }

  // Before the webview can create anything below it: the data root's folders are private.
  if (auto made = create_private_dirs(*data_root); !made) {
    std::fprintf(stderr, "error while running tevra desktop application: setup failed: %s\n", made.error().c_str());
    return 1;
  }

  int code = 0;
  bool restart = false;
  {
    GtkApp app(ctx, *data_root);
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--automation") == 0) app.set_automation(true);
    }
    set_secret_backend(make_libsecret_backend());
    (void)bundle::register_bundle_host(app, [&app] { app.evaluate_in_main(std::string(bundle::kReloadScript)); });
    register_early_states(app);
    startup_mark("states");
    app.create_main_window();
    startup_mark("window-created");

    auto tray = make_indicator_tray();
    SetupOptions options;
    options.tray = tray.get();
    auto outcome = setup(app, options);
    if (!outcome) {
      std::fprintf(stderr, "error while running tevra desktop application: setup failed: %s\n",
                   outcome.error().c_str());
      return 1;
    }
    startup_mark("setup");
    // Ordinary termination (SIGTERM, Ctrl+C) leaves through the same exit handling as "Quit".
    g_unix_signal_add(SIGTERM, on_terminate, &app);
    g_unix_signal_add(SIGINT, on_terminate, &app);

    gtk_main();

    stop_states_at_exit(app);
    app.runtime().stop();
    code = app.exit_code();
    restart = app.restart_requested();
  }
  if (restart) {
    const std::string program = restart_program_path().string();
    std::vector<char*> args(argv, argv + argc);
    // An AppImage is started by its own path, as the user started it.
    if (!args.empty() && program != "/proc/self/exe") args[0] = const_cast<char*>(program.c_str());
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    std::perror("restart failed");
  }
  return code;
}

}  // namespace tevra::gui
