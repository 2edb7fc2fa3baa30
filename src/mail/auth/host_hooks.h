#pragma once
// What the cloud-session hand-over asks of the mail host. The mail host implements it and registers
// itself as a managed state of this type (states().manage<MailHostControl>(host)); without one the
// hand-over only stores the session.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "mail/auth/mail_auth_config.h"
#include "util/result.h"

namespace tevra {

class KvStore;

class MailHostControl {
 public:
  virtual ~MailHostControl() = default;
  // The user whose host runs, or none.
  [[nodiscard]] virtual std::optional<std::string> mail_host_user() = 0;
  // Stops the running host (no-op without one); never fails.
  virtual void stop_mail_host() = 0;
  // Starts the host for `user_id`. Success without doing anything when it already runs for that
  // user or when that user's mail data was forgotten in this run.
  [[nodiscard]] virtual Status start_mail_host(const std::filesystem::path& data_root, const std::string& user_id,
                                               std::shared_ptr<KvStore> kv_store, const MailAuthConfig& config) = 0;
};

}  // namespace tevra
