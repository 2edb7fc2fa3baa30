#pragma once
// The page hands the signed-in cloud session to the core; this starts, keeps or stops the mail host.
#include <filesystem>
#include <optional>

#include "mail/auth/host_hooks.h"
#include "mail/auth/mail_auth_config.h"
#include "shared/app_state.h"
#include "util/result.h"

namespace tevra {

// The mail settings from the configuration; the Microsoft client id is read from
// TEVRA_EMAIL_MICROSOFT_CLIENT_ID at this moment (trimmed), else the calendar one.
[[nodiscard]] MailAuthConfig build_mail_auth_config(const RuntimeConfig& config);

// Stores (or, for none, clears) the session, then stops the host of another user and starts the
// host of this one. `host` null: no host is registered; `data_root` empty: it can't be resolved.
// Fails only with "poisoned lock: another task failed inside", touching nothing.
[[nodiscard]] Status hand_over_cloud_session(AppState& state, MailHostControl* host,
                                             const std::filesystem::path& data_root,
                                             std::optional<AuthSession> session);

}  // namespace tevra
