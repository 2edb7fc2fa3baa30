/*
 * Brings the application up: data folder, install id, one-time store reset, key-value store,
 * identity and cached session, then the registered states, the tray and the window task. The order
 * matters, since the reset deletes store files and must come before the store is opened, and the
 * identity and session are read from that store. A failing step wrapped in TRY ends setup there,
 * before the state is registered or the tray built.
 */
#include "app/setup.h"

#include "bundle/host.h"

#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "app/identity.h"
#include "app/quit.h"
#include "app/setup_states.h"
#include "app/tray.h"
#include "context/updater/updater.h"
#include "ipc/states.h"
#include "kv_store/kv_store.h"
#include "platform/app_handle.h"
#include "shared/app_state.h"
#include "shared/config.h"
#include "shared/fs_util.h"
#include "shared/install_id.h"
#include "shared/runtime.h"
#include "util/time.h"

namespace tevra {

// Only computes the path; setup creates the folder. A relative XDG_DATA_HOME is passed over in
// favour of HOME.
Result<std::filesystem::path> resolve_data_root() {
  std::filesystem::path base;
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    base = *xdg;
  } else if (auto home = env_var("HOME")) {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return fail("unknown data folder: neither XDG_DATA_HOME nor HOME is set");
  }
  return base / kAppIdentifier / "tevra";
}

// The marker file records that the reset has been done: while it exists, the store is left alone.
Status run_one_time_store_reset(const std::filesystem::path& data_root) {
  const auto marker = data_root / kResetMarkerFolder / kResetMarkerName;
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) return {};
  // Only a marker that is surely absent allows the deletion. Any other stat error, such as a
  // denied permission, stops setup instead of wiping the store.
  if (errno != ENOENT) return fail(std::string(std::strerror(errno)) + ": " + marker.string());

  const auto store = data_root / kKvStoreFileName;
  // SQLite keeps pending changes in these side files; one left behind could be applied to the new
  // database that takes the old one's name.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(store.string() + suffix), ignored);
  }
  TRY(create_private_dirs(marker.parent_path()));
  // The marker is written after the removal, so a run cut short in between repeats the reset at
  // the next start. A failed write ends setup before a new store is opened, so no new data is lost
  // by the repeat.
  TRY(write_private_file(marker, rfc3339_now()));
  return {};
}

namespace {

void start_window_task(AppHandle& app, std::chrono::milliseconds delay) {
  // The handler captures the timer's shared pointer to keep it alive after this function returns;
  // destroying the timer would cancel the wait.
  auto timer = std::make_shared<boost::asio::steady_timer>(app.runtime().tasks(), delay);
  AppHandle* handle = &app;
  timer->async_wait([timer, handle](const boost::system::error_code& ec) {
    if (ec) return;
    // The timer fires on the task runtime, so the window work is posted to the main thread.
    handle->runtime().post_main([handle] {
      auto window = handle->window("main");
      if (!window) return;
      auto visible = window->is_visible();
      // The window is shown only when the query succeeded and said hidden; one that is already
      // visible is not shown again.
      if (visible && !*visible) (void)window->show();
    });
  });
}

}  // namespace

Result<SetupOutcome> setup(AppHandle& app, const SetupOptions& options) {
  // The web-bundle host's one-time set-up runs on the blocking pool; setup does not wait for it.
  if (auto bundles = app.states().get<bundle::BundleHost>()) bundle::bundle_init_job(bundles);
  const std::filesystem::path data_root = app.data_root();
  TRY(create_private_dirs(data_root));
  // An existing data root made by an older build may be group- or world-readable; it holds tokens.
  ::chmod(data_root.c_str(), 0700);

  SetupOutcome out;
  out.install_id = TRY(load_or_create_install_id(data_root));
  // The application's own update checks name the installation as the bundle requests do.
  TRY(updater::register_app_updater(app, out.install_id));

  TRY(run_one_time_store_reset(data_root));

  auto state = std::make_shared<AppState>();
  state->data_root = data_root;
  state->quit_reminder_marker = data_root / kQuitReminderMarkerName;
  state->config = load_runtime_config();

  state->kv_store = TRY(open_kv_store(data_root / kKvStoreFileName));
  ::chmod((data_root / kKvStoreFileName).c_str(), 0600);

  // Called for its effect on `state->identity`; the returned copy is not needed, but an error
  // still ends setup.
  TRY(load_device_identity(state->identity, *state->kv_store));

  // A missing, unreadable or malformed cached session leaves the user signed out, silently.
  if (auto cached = read_local_store_value(*state->kv_store, "auth", "session-cache"); cached && *cached) {
    if (auto session = parse_cloud_session(**cached)) *state->session.lock_ignoring_poison() = std::move(*session);
  }

  // The state is registered only now, with its store open and its identity loaded, so whatever
  // looks it up finds it filled.
  app.states().manage(state);
  register_mail_states(app);

  if (options.tray) build_tray(app, state, *options.tray);
  if (options.start_window_task) start_window_task(app, options.window_task_delay);

  // Moved last, because the tray above still needs the pointer.
  out.state = std::move(state);
  return out;
}

}  // namespace tevra
