#pragma once
// Safe ends for coroutines: how a task is started so that nothing it throws,
// and no cancellation that reaches it, can end the program.
#include <exception>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/log.h"

namespace tevra {

// The token for awaiting a job started on another executor (the blocking pool):
// `co_await co_spawn(pool, job(), uncancelled())`. The caller's cancellation is
// not passed on. A blocking job cannot stop midway anyway, and Asio, when such a
// cancellation reaches a job that has already finished, throws it on the pool's
// own thread, past every handler, which ends the program. The caller still sees
// its cancellation at its next wait.
inline auto uncancelled() {
  return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
}

// Whether an exception is a cancellation: the normal end of a stopped task.
inline bool is_cancellation(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

inline std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Wraps the body of a spawned task: a cancellation ends it quietly, any other
// exception is logged under `area`, and nothing leaves it. Asio awaits once more
// after the body, and with a cancellation pending that wait would throw outside
// every handler, so the wrapper turns those throws off before it returns.
template <class T>
boost::asio::awaitable<void> guarded_task(boost::asio::awaitable<T> body, std::string area, std::string what) {
  std::exception_ptr died;
  try {
    co_await std::move(body);
  } catch (...) {
    died = std::current_exception();
  }
  if (died && !is_cancellation(died)) log_line(area, what + " ended: " + exception_text(died));
  co_await boost::asio::this_coro::throw_if_cancelled(false);
}

}  // namespace tevra
