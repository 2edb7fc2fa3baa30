#pragma once
// The mail host behind the interface the cloud-session hand-over calls. The
// program registers it as the managed state `MailHostControl`.
#include <memory>

#include "mail/auth/host_hooks.h"
#include "mail/host/mail_host.h"

namespace tevra {

// Drives `state` with the given services (the account task factory among them).
[[nodiscard]] std::shared_ptr<MailHostControl> make_mail_host_control(std::shared_ptr<MailHostState> state,
                                                                      MailHostServices services = {});

}  // namespace tevra
