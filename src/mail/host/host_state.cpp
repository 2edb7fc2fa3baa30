#include "mail/host/host_state.h"

namespace tevra {

// The engine slot is used even when poisoned: a failed holder must not stop
// every mail command for the rest of the run.

Result<std::shared_ptr<MailEngine>> running_mail_engine(MailHostState& host) {
  auto slot = host.engine.lock_ignoring_poison();
  if (!*slot) return fail(kMailNotStarted);
  return *slot;
}

Result<MailStoreHandle> running_mail_store(MailHostState& host) {
  auto engine = TRY(running_mail_engine(host));
  if (!engine->store) return fail(kMailNotStarted);
  return engine->store;
}

std::optional<std::string> mail_host_user(MailHostState& host) {
  auto slot = host.engine.lock_ignoring_poison();
  if (!*slot) return std::nullopt;
  return (*slot)->user_id;
}

std::shared_ptr<MailEngine> install_mail_engine(MailHostState& host, std::shared_ptr<MailEngine> engine) {
  auto slot = host.engine.lock_ignoring_poison();
  return std::exchange(*slot, std::move(engine));
}

std::shared_ptr<MailEngine> take_mail_engine(MailHostState& host) {
  auto slot = host.engine.lock_ignoring_poison();
  return std::exchange(*slot, nullptr);
}

}  // namespace tevra
