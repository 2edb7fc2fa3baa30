// CalDAV command bodies: read the arguments, run the account work off the task threads.
// Arguments are read and the call is built in plain functions: GCC 12 mis-compiles lambdas
// that capture locals of a coroutine frame.
#include <boost/asio/awaitable.hpp>

#include "calendar/blocking.h"
#include "calendar/caldav.h"
#include "ipc/invocation.h"
#include "shared/app_state.h"
#include "shared/runtime.h"

namespace tevra::commands {

namespace {

using calendar::BlockingCall;

// Puts the closure behind a shared pointer, the form run_on_blocking_pool is given. std::function
// needs a copyable closure, so whatever the lambdas capture must be copyable too.
BlockingCall wrap(std::function<Result<Json>()> f) { return std::make_shared<std::function<Result<Json>()>>(std::move(f)); }

// The returned closure runs later on the pool, so it holds copies of the strings and no reference
// to inv. A TRY out here fails before the job is queued; a TRY inside the lambda becomes the
// result of the job.
Result<BlockingCall> discover_call(ipc::Invocation& inv) {
  auto server = TRY(inv.text("serverUrl"));
  auto username = TRY(inv.text("username"));
  auto password = TRY(inv.text("password"));
  return wrap([server, username, password]() -> Result<Json> {
    return calendar::caldav_calendars_json(TRY(calendar::caldav_discover(server, username, password)));
  });
}

Result<BlockingCall> save_call(ipc::Invocation& inv) {
  auto server = TRY(inv.text("serverUrl"));
  auto username = TRY(inv.text("username"));
  auto password = TRY(inv.text("password"));
  // A shared pointer, captured by value below, so the AppState stays alive for as long as the
  // queued closure does.
  auto state = TRY(inv.state<AppState>("state"));
  return wrap([state, server, username, password]() -> Result<Json> {
    return Json(TRY(calendar::caldav_save_credentials(*state, server, username, password)));
  });
}

Result<BlockingCall> delete_call(ipc::Invocation& inv) {
  auto server = TRY(inv.text("serverUrl"));
  auto username = TRY(inv.text("username"));
  auto state = TRY(inv.state<AppState>("state"));
  return wrap([state, server, username]() -> Result<Json> {
    TRY(calendar::caldav_delete_credentials(*state, server, username));
    return Json(nullptr);
  });
}

// Takes no password from the page: the sync gets the state, server and username instead. The time
// bounds go on as the text received, without being parsed here.
Result<BlockingCall> events_call(ipc::Invocation& inv) {
  auto server = TRY(inv.text("serverUrl"));
  auto username = TRY(inv.text("username"));
  auto calendar_url = TRY(inv.text("calendarUrl"));
  auto time_min = TRY(inv.text("timeMin"));
  auto time_max = TRY(inv.text("timeMax"));
  auto state = TRY(inv.state<AppState>("state"));
  return wrap([state, server, username, calendar_url, time_min, time_max]() -> Result<Json> {
    return calendar::caldav_events_sync(*state, server, username, calendar_url, time_min, time_max);
  });
}

// The reference to inv stays valid because each command body owns inv in its own frame and stays
// suspended there until this coroutine ends. A failed argument read is returned here without using
// the pool.
boost::asio::awaitable<Result<Json>> run(ipc::Invocation& inv, Result<BlockingCall> call) {
  if (!call) co_return fail(call.error());
  co_return co_await calendar::run_on_blocking_pool(inv.app().runtime().blocking(), std::move(*call));
}

}  // namespace

boost::asio::awaitable<Result<Json>> calendar_caldav_discover(ipc::Invocation inv) {
  // discover_call runs while the arguments of run are evaluated, so the page's arguments are read
  // before the job is handed to the pool.
  co_return co_await run(inv, discover_call(inv));
}

boost::asio::awaitable<Result<Json>> calendar_caldav_save_credentials(ipc::Invocation inv) {
  co_return co_await run(inv, save_call(inv));
}

boost::asio::awaitable<Result<Json>> calendar_caldav_delete_credentials(ipc::Invocation inv) {
  co_return co_await run(inv, delete_call(inv));
}

boost::asio::awaitable<Result<Json>> calendar_caldav_events_sync(ipc::Invocation inv) {
  co_return co_await run(inv, events_call(inv));
}

}  // namespace tevra::commands
