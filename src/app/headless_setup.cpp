/*
 * Finds and creates the private data folder, then fills a state registry with what commands look
 * up. The folder comes first because the key-value store is opened inside it, and AppState is
 * registered only once it holds an open store. Shutdown goes back through the same registry to
 * stop the runs.
 */
#include "app/headless_setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "app/app_state.h"
#include "app/config.h"
#include "di_runner/state.h"
#include "ipc/mail_event.h"
#include "ipc/mailto_inbox.h"
#include "ipc/states.h"
#include "kv_store/kv_store.h"

namespace tevra {

namespace {

// Works from the top down: with only /a present, /a/b/c first makes /a/b, then /a/b/c, each asked
// for with mode 0700. A folder that already exists keeps the mode it has.
Status make_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // The root folder is its own parent, so the comparison ends the recursion there; a bare relative
  // name has no parent and ends it too.
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY(make_private_dirs(dir.parent_path()));
  // EEXIST counts as success because another process can make the folder between the check above
  // and this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("cannot create " + dir.string() + ": " + std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> resolve_data_root() {
  std::filesystem::path base;
  // A relative XDG_DATA_HOME is treated as unset, as the XDG base directory rules ask, and HOME is
  // used.
  if (auto xdg = env_var("XDG_DATA_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    base = *xdg;
  } else if (auto home = env_var("HOME")) {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return fail("cannot find the data folder: neither XDG_DATA_HOME nor HOME is set");
  }
  const auto root = base / "com.tevra.desktop" / "tevra";
  TRY(make_private_dirs(root));
  return root;
}

Result<std::shared_ptr<AppState>> setup_core_states(ipc::StateRegistry& states,
                                                    const std::filesystem::path& data_root) {
  TRY(make_private_dirs(data_root));
  states.manage(std::make_shared<MailtoInbox>());
  states.manage(std::make_shared<DiRunnerState>());
  states.manage(std::make_shared<DiTerminalState>());

  auto app_state = std::make_shared<AppState>();
  app_state->config = load_runtime_config();
  app_state->data_root = data_root;
  app_state->quit_reminder_marker = data_root / "quit-reminder-notice.shown";
  // A failed open returns here: the three states above stay registered, AppState and the mail
  // event bus are not.
  app_state->kv_store = TRY(open_kv_store(data_root / "tevra_desktop.sqlite"));
  states.manage(app_state);
  states.manage(std::make_shared<MailEventBus>(kMailEventBusCapacity));
  return app_state;
}

void shutdown_core_states(ipc::StateRegistry& states) {
  // Without a registered DiRunnerState there is nothing to stop, so this can also follow a setup
  // that failed early.
  if (auto runs = states.get<DiRunnerState>()) stop_all_di_runs(*runs);
}

}  // namespace tevra
