// Google and Outlook calendar command bodies: sign-ins on the blocking pool (the loopback wait is
// bounded there), then the provider requests off the task threads. Arguments are read and calls
// built in plain functions (GCC 12 mis-compiles lambdas capturing coroutine locals).
#include <boost/asio/awaitable.hpp>

#include "calendar/blocking.h"
#include "calendar/booking.h"
#include "calendar/connect.h"
#include "calendar/outlook_sync.h"
#include "ipc/invocation.h"
#include "mail/auth/oauth_async.h"
#include "shared/app_state.h"
#include "shared/runtime.h"

namespace tevra::commands {

namespace {

using calendar::BlockingCall;

enum class Provider { Google, Outlook };

// The shared pointer lets the call be passed on without copying the captured strings, tokens and
// endpoints again.
BlockingCall wrap(std::function<Result<Json>()> f) { return std::make_shared<std::function<Result<Json>()>>(std::move(f)); }

// Turns a failed argument read into the command's error before the pool is involved; otherwise the
// answer is whatever the queued call returns.
boost::asio::awaitable<Result<Json>> run(ipc::Invocation& inv, Result<BlockingCall> call) {
  if (!call) co_return fail(call.error());
  co_return co_await calendar::run_on_blocking_pool(inv.app().runtime().blocking(), std::move(*call));
}

// What both halves of a sign-in need. It lives in the frame of connect across the browser wait,
// and its shared pointer keeps the AppState alive for that time.
struct ConnectPlan {
  std::shared_ptr<AppState> state;
  calendar::CalendarEndpoints endpoints;
  OAuthFlowClient client;
};

Result<ConnectPlan> connect_plan(ipc::Invocation& inv, Provider provider) {
  auto state = TRY(inv.state<AppState>("state"));
  // Resolved once per sign-in and kept in the plan, so the client built here and the finishing
  // requests use the same endpoints.
  auto endpoints = calendar::calendar_endpoints();
  // TRY wraps the whole conditional: just the chosen provider's client is built, and its error
  // ends the plan.
  auto client = TRY(provider == Provider::Outlook ? calendar::outlook_flow_client(*state, endpoints)
                                                  : calendar::google_flow_client(*state, endpoints));
  // The moves come last because building the client still reads both state and endpoints.
  return ConnectPlan{std::move(state), std::move(endpoints), std::move(client)};
}

// Copies the state pointer and endpoints out of the plan and takes over the tokens, so the closure
// does not depend on the plan's lifetime once it is queued.
BlockingCall finish_call(const ConnectPlan& plan, Provider provider, OAuthTokenResponse tokens) {
  return wrap([state = plan.state, endpoints = plan.endpoints, tokens = std::move(tokens), provider]() {
    return provider == Provider::Outlook ? calendar::outlook_finish_connect(*state, endpoints, tokens)
                                         : calendar::google_finish_connect(*state, endpoints, tokens);
  });
}

// Runs three steps in order: build the plan, wait for the browser sign-in and code exchange, then
// finish the connection on the pool. An error at one step is returned at once, so the finishing
// call is built only from tokens that were really obtained.
boost::asio::awaitable<Result<Json>> connect(ipc::Invocation& inv, Provider provider) {
  Result<ConnectPlan> plan = connect_plan(inv, provider);
  if (!plan) co_return fail(plan.error());
  auto& pool = inv.app().runtime().blocking();
  Result<OAuthTokenResponse> signed_in =
      co_await exchange_auth_code_async(pool, plan->client, browser_loopback_options(inv.app()));
  if (!signed_in) co_return fail(signed_in.error());
  // The tokens are moved out of signed_in here, so it must not be read afterwards.
  co_return co_await calendar::run_on_blocking_pool(pool, finish_call(*plan, provider, std::move(*signed_in)));
}

Result<BlockingCall> publish_call(ipc::Invocation& inv) {
  auto account_id = TRY(inv.text("accountId"));
  auto state = TRY(inv.state<AppState>("state"));
  return wrap([state, account_id]() -> Result<Json> {
    // The endpoints are resolved when the job runs on the pool, not when the arguments are read,
    // unlike in the sign-in plan.
    TRY(calendar::publish_booking_token(*state, calendar::calendar_endpoints(), account_id));
    return Json(nullptr);
  });
}

// The time bounds are passed on as text, unparsed. The lambda has no TRY: the sync's own result,
// value or error, becomes the job's result.
Result<BlockingCall> events_call(ipc::Invocation& inv) {
  auto account_id = TRY(inv.text("accountId"));
  auto time_min = TRY(inv.text("timeMin"));
  auto time_max = TRY(inv.text("timeMax"));
  auto state = TRY(inv.state<AppState>("state"));
  return wrap([state, account_id, time_min, time_max]() {
    return calendar::outlook_events_sync(*state, calendar::calendar_endpoints(), account_id, time_min, time_max);
  });
}

Result<BlockingCall> changes_call(ipc::Invocation& inv) {
  auto account_id = TRY(inv.text("accountId"));
  auto time_min = TRY(inv.text("timeMin"));
  auto time_max = TRY(inv.text("timeMax"));
  // Optional: a page without a cursor still gets past this line, and the empty optional reaches
  // the sync as it is. The other arguments here are required, and the first bad one ends the read.
  auto cursor = TRY(inv.opt_text("cursor"));
  auto state = TRY(inv.state<AppState>("state"));
  return wrap([state, account_id, time_min, time_max, cursor]() {
    return calendar::outlook_changes_sync(*state, calendar::calendar_endpoints(), account_id, time_min, time_max,
                                          cursor);
  });
}

}  // namespace

boost::asio::awaitable<Result<Json>> calendar_google_oauth_start(ipc::Invocation inv) {
  // Both sign-in commands share connect; the provider passed here picks the client and the
  // finishing call.
  co_return co_await connect(inv, Provider::Google);
}

boost::asio::awaitable<Result<Json>> calendar_outlook_oauth_start(ipc::Invocation inv) {
  co_return co_await connect(inv, Provider::Outlook);
}

boost::asio::awaitable<Result<Json>> calendar_google_publish_booking_token(ipc::Invocation inv) {
  co_return co_await run(inv, publish_call(inv));
}

boost::asio::awaitable<Result<Json>> calendar_outlook_events_sync(ipc::Invocation inv) {
  co_return co_await run(inv, events_call(inv));
}

boost::asio::awaitable<Result<Json>> calendar_outlook_changes_sync(ipc::Invocation inv) {
  co_return co_await run(inv, changes_call(inv));
}

}  // namespace tevra::commands
