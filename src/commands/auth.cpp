// The cloud-session hand-over command.
#include <boost/asio/awaitable.hpp>

#include "ipc/invocation.h"
#include "mail/auth/cloud_session.h"
#include "mail/auth/host_hooks.h"
#include "shared/app_state.h"
#include "shared/auth_session.h"

namespace tevra::commands {

boost::asio::awaitable<Result<Json>> auth_set_cloud_session(ipc::Invocation inv) {
  // Null or absent signs out.
  auto session = CO_TRY(inv.opt_record<AuthSession>("session", read_auth_session));
  auto state = CO_TRY(inv.state<AppState>("state"));
  // This lookup goes straight to the state table and is not wrapped in CO_TRY, so it has no error
  // branch of its own here.
  auto host = inv.app().states().get<MailHostControl>();
  // The session is moved into the hand-over and must not be read after this call.
  CO_TRY(hand_over_cloud_session(*state, host.get(), inv.app().data_root(), std::move(session)));
  co_return Json(nullptr);
}

}  // namespace tevra::commands
