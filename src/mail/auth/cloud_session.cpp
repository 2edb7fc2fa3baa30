/*
 * Builds the mail settings and, when the signed-in session changes, stores it under its lock
 * before it stops a host left from another user and starts one for the new user.
 */
#include "mail/auth/cloud_session.h"

#include "util/log.h"

namespace tevra {

MailAuthConfig build_mail_auth_config(const RuntimeConfig& config) {
  MailAuthConfig out;
  out.keychain_service = config.keychain_service;
  out.google_client_id = config.mail_google_client_id;
  out.google_client_secret = config.mail_google_client_secret;
  // Read afresh so a changed variable takes effect at the next sign-in without a restart.
  out.microsoft_client_id = env_var("TEVRA_EMAIL_MICROSOFT_CLIENT_ID");
  if (!out.microsoft_client_id) out.microsoft_client_id = config.calendar_microsoft_client_id;
  return out;
}

Status hand_over_cloud_session(AppState& state, MailHostControl* host, const std::filesystem::path& data_root,
                               std::optional<AuthSession> session) {
  std::optional<std::string> new_user;
  // The id is copied out first because the session is moved into the shared state below.
  if (session) new_user = session->user.id;
  {
    auto lock = state.session.lock();
    if (!lock) return fail(lock.error());
    **lock = std::move(session);
  }
  if (host == nullptr) return {};
  // With u1 running, a session for u2 or none stops the host; one for u1 leaves it running.
  if (auto running = host->mail_host_user(); running && (!new_user || *running != *new_user)) {
    host->stop_mail_host();
  }
  if (!new_user) return {};
  if (data_root.empty()) return {};
  auto started = host->start_mail_host(data_root, *new_user, state.kv_store, build_mail_auth_config(state.config));
  // A failed start is only logged: the session is stored already, and the hand-over still counts
  // as done.
  if (!started) log_line("mail", "engine start failed: " + started.error());
  return {};
}

}  // namespace tevra
