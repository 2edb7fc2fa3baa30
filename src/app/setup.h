#pragma once
// The setup hook: the second half of start-up, shared by the desktop program and tevra-ipc.
// It finds the data root, the install id, does the one-time store reset, opens the key-value
// store, loads the device identity and the cached cloud session, registers the managed states,
// builds the tray and starts the task that makes sure the main window is shown.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tevra {

class AppHandle;
class TrayHost;
struct AppState;

inline constexpr std::string_view kAppIdentifier = "com.tevra.desktop";
inline constexpr std::string_view kResetMarkerFolder = "migrations";
inline constexpr std::string_view kResetMarkerName = "auth_v3_full_reset.done";

// $XDG_DATA_HOME (else $HOME/.local/share), then "com.tevra.desktop", then "tevra".
[[nodiscard]] Result<std::filesystem::path> resolve_data_root();

struct SetupOptions {
  TrayHost* tray = nullptr;  // none: no tray (tevra-ipc)
  bool start_window_task = true;
  std::chrono::milliseconds window_task_delay{2000};
};

struct SetupOutcome {
  std::shared_ptr<AppState> state;
  std::string install_id;  // the value of the "Tevra-Install-Id" request header
};

// Runs the hook against `app` (whose data_root() is the resolved data root). An error ends start-up.
[[nodiscard]] Result<SetupOutcome> setup(AppHandle& app, const SetupOptions& options);

// The one-time store reset: when the marker is missing, delete the store file (and its journal
// files) under the data root and write the marker. Only a missing marker triggers it; a marker
// that can't be examined is an error, so a permissions problem never wipes the store.
[[nodiscard]] Status run_one_time_store_reset(const std::filesystem::path& data_root);

}  // namespace tevra
