/*
 * Runs a shared callable as a coroutine on the thread pool and turns an exception from it into one
 * fixed error.
 */
#include "calendar/blocking.h"
#include "util/spawn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tevra::calendar {

namespace {
// The by-value parameter keeps the callable alive until the job ends.
boost::asio::awaitable<Result<Json>> blocking_job(BlockingCall call) { co_return (*call)(); }
}  // namespace

boost::asio::awaitable<Result<Json>> run_on_blocking_pool(boost::asio::thread_pool& pool, BlockingCall call) {
  bool died = false;
  try {
    co_return co_await boost::asio::co_spawn(pool, blocking_job(std::move(call)), uncancelled());
  } catch (...) {
    died = true;
  }
  (void)died;
  co_return fail("calendar_task_failed");
}

}  // namespace tevra::calendar
