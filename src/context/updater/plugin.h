#pragma once
// The page's "plugin:updater|…" commands: check, download, install, download_and_install.
#include <string>

#include "ipc/dispatch.h"
#include "util/json.h"

namespace tevra {
class AppHandle;
}

namespace tevra::updater {

// Runs `command` (the part after "plugin:updater|") on the blocking pool and answers through
// `respond`. After a successful install the program restarts (into the new AppImage).
void handle_updater_command(AppHandle& app, const std::string& command, Json args, ipc::Responder respond);

}  // namespace tevra::updater
