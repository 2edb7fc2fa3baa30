#pragma once
// The application's managed state: one value for the life of the process.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shared/auth_session.h"
#include "shared/config.h"
#include "util/guarded.h"

namespace tevra {

class KvStore;

struct LocalIdentity {
  std::string device_id;
  std::string public_key;
  std::string key_rotated_at;
};

struct AppState {
  RuntimeConfig config;
  Guarded<std::optional<AuthSession>> session;
  std::shared_ptr<KvStore> kv_store;
  Guarded<std::optional<LocalIdentity>> identity;
  Guarded<bool> confirm_before_quit{false};
  std::atomic<bool> quit_dialog_open{false};
  std::atomic<bool> keep_in_menu_bar{true};
  std::atomic<bool> tray_present{false};
  std::filesystem::path quit_reminder_marker;
  std::filesystem::path data_root;
};

// The signed-in user's session, or "Not authenticated".
[[nodiscard]] Result<AuthSession> require_session(AppState& state);

}  // namespace tevra
