#pragma once
// Runs coroutines to completion on a private io_context, bounded in time, so a
// test of asynchronous code reads like straight-line code and never hangs.
//
//   peers::AsyncRunner run;
//   auto session = run(open_imap_session(endpoint, login));   // objects stay bound to `run`
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace tevra::peers {

class AsyncRunner {
 public:
  explicit AsyncRunner(std::chrono::milliseconds bound = std::chrono::seconds(60)) : bound_(bound) {}

  template <class T>
  T operator()(boost::asio::awaitable<T> work) {
    std::optional<T> out;
    std::exception_ptr error;
    io_.restart();
    boost::asio::co_spawn(io_, std::move(work), [&](std::exception_ptr e, T value) {
      if (e) error = e;
      else out.emplace(std::move(value));
    });
    drive([&] { return out.has_value() || error; });
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }

  void operator()(boost::asio::awaitable<void> work) {
    bool done = false;
    std::exception_ptr error;
    io_.restart();
    boost::asio::co_spawn(io_, std::move(work), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    drive([&] { return done; });
    if (error) std::rethrow_exception(error);
  }

  boost::asio::io_context& io() { return io_; }

 private:
  template <class Done>
  void drive(Done done) {
    const auto end = std::chrono::steady_clock::now() + bound_;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io_.run_for(std::chrono::milliseconds(50));
      io_.restart();
    }
    if (!done()) throw std::runtime_error("asynchronous work did not finish in time");
  }

  boost::asio::io_context io_;
  std::chrono::milliseconds bound_;
};

}  // namespace tevra::peers
