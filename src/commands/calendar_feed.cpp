// ICS feed command bodies. Arguments are read and the call is built in plain functions (GCC 12
// mis-compiles lambdas capturing coroutine locals).
#include <boost/asio/awaitable.hpp>

#include "calendar/blocking.h"
#include "calendar/ics_feed.h"
#include "ipc/invocation.h"
#include "shared/app_state.h"
#include "shared/runtime.h"

namespace tevra::commands {

namespace {

using calendar::BlockingCall;

// Gives the closures below one common type, so run can take a save, a delete or a fetch alike.
BlockingCall wrap(std::function<Result<Json>()> f) { return std::make_shared<std::function<Result<Json>()>>(std::move(f)); }

// Reads the arguments now and leaves the saving to the pool. The closure owns a copy of the URL
// and a share of the state, since this function has returned by the time it runs.
Result<BlockingCall> save_call(ipc::Invocation& inv) {
  auto url = TRY(inv.text("url"));
  auto state = TRY(inv.state<AppState>("state"));
  return wrap([state, url]() -> Result<Json> { return Json(TRY(calendar::ics_save_feed(*state, url))); });
}

Result<BlockingCall> delete_call(ipc::Invocation& inv) {
  auto feed_id = TRY(inv.text("feedId"));
  auto state = TRY(inv.state<AppState>("state"));
  return wrap([state, feed_id]() -> Result<Json> {
    // A failed delete leaves the lambda through TRY and becomes the command's error; the null
    // below is reached on success alone.
    TRY(calendar::ics_delete_feed(*state, feed_id));
    return Json(nullptr);
  });
}

Result<BlockingCall> fetch_call(ipc::Invocation& inv) {
  auto feed_id = TRY(inv.text("feedId"));
  auto state = TRY(inv.state<AppState>("state"));
  return wrap([state, feed_id]() -> Result<Json> {
    Json out = Json::object();
    // The feed text is wrapped in an object, so the page reads it from the "ics" field rather than
    // getting a bare string. On an error the half-built object is dropped.
    out["ics"] = TRY(calendar::ics_fetch(*state, feed_id));
    return out;
  });
}

// Holds inv by reference; the command bodies below keep it in their frames until this coroutine
// completes.
boost::asio::awaitable<Result<Json>> run(ipc::Invocation& inv, Result<BlockingCall> call) {
  if (!call) co_return fail(call.error());
  co_return co_await calendar::run_on_blocking_pool(inv.app().runtime().blocking(), std::move(*call));
}

}  // namespace

boost::asio::awaitable<Result<Json>> calendar_ics_save_feed(ipc::Invocation inv) {
  co_return co_await run(inv, save_call(inv));
}

boost::asio::awaitable<Result<Json>> calendar_ics_delete_feed(ipc::Invocation inv) {
  co_return co_await run(inv, delete_call(inv));
}

boost::asio::awaitable<Result<Json>> calendar_ics_fetch(ipc::Invocation inv) {
  co_return co_await run(inv, fetch_call(inv));
}

}  // namespace tevra::commands
