#pragma once
// Runs a blocking calendar call on the runtime's blocking pool and awaits its result, so the task
// threads never wait on the network. Include only from command files (pulls in Boost.Asio).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <utility>

#include "util/json.h"
#include "util/result.h"

namespace tevra::calendar {

using BlockingCall = std::shared_ptr<std::function<Result<Json>()>>;

// A failed job answers "calendar_task_failed".
[[nodiscard]] boost::asio::awaitable<Result<Json>> run_on_blocking_pool(boost::asio::thread_pool& pool,
                                                                        BlockingCall call);

// Not a coroutine itself: GCC 12 destroys closure-typed coroutine parameters twice, so the
// callable travels as a shared std::function.
template <class F>
[[nodiscard]] boost::asio::awaitable<Result<Json>> on_blocking_pool(boost::asio::thread_pool& pool, F f) {
  return run_on_blocking_pool(pool, std::make_shared<std::function<Result<Json>()>>(std::move(f)));
}

}  // namespace tevra::calendar
