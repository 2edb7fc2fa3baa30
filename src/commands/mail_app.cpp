// The default-mail-application commands and the mailto inbox.
#include "ipc/invocation.h"
#include "ipc/mailto_inbox.h"

namespace tevra::commands {

Result<Json> mail_take_mailto(ipc::Invocation& inv) {
  auto inbox = TRY(inv.state<MailtoInbox>("inbox"));
  std::vector<std::string> links;
  {
    // A lock poisoned by an earlier failure still holds a usable list.
    auto lock = inbox->links.lock_ignoring_poison();
    links.swap(*lock);
  }
  return Json(std::move(links));
}

// Registering as the default mail program is not offered on this platform.
Result<Json> mail_is_default_app(ipc::Invocation&) { return Json(false); }

Result<Json> mail_make_default_app(ipc::Invocation& inv) { return mail_is_default_app(inv); }

}  // namespace tevra::commands
