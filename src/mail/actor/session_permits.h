// A fair counting semaphore for coroutines on any executor, any thread.
//
// A waiter sleeps until its permit is handed to it: no polling. Its wake-up is parked with a
// service of the waiter's own execution context, so the context's shutdown destroys a parked
// wait (and with it the waiting coroutine, which gives its place back) before the context goes
// away; a release on another thread never posts into a context that is gone.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>

namespace tevra {

class PermitWakeService;

class SessionPermits {
 public:
  struct Waiter {
    bool granted = false;                  // guarded by the semaphore's mutex
    PermitWakeService* parked = nullptr;   // where its wake-up waits, while it does
  };

  explicit SessionPermits(std::size_t count) : free_(count) {}

  // Takes a place in the queue; the waiter is granted at once when a permit is free and nobody waits.
  std::shared_ptr<Waiter> enqueue();
  [[nodiscard]] bool granted(const std::shared_ptr<Waiter>& w);
  // An abandoned wait: out of the queue, or its permit handed on.
  void abandon(const std::shared_ptr<Waiter>& w);
  // Hands a permit to the oldest waiter (waking it on its own executor), or back to the pool.
  void release();
  [[nodiscard]] std::size_t free_count();

  // Completes once `w` holds its permit.
  template <typename Token>
  auto async_wait_granted(std::shared_ptr<Waiter> w, Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this, w = std::move(w)](auto handler) {
          boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
          park(w, std::move(executor), boost::asio::any_completion_handler<void()>(std::move(handler)));
        },
        token);
  }

 private:
  void park(const std::shared_ptr<Waiter>& w, boost::asio::any_io_executor executor,
            boost::asio::any_completion_handler<void()> handler);

  std::mutex mutex_;
  std::size_t free_;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace tevra
