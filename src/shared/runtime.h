#pragma once
// The task runtime (an io_context run by a pool of threads), the blocking pool, and the
// way back to the main thread. Include only where tasks are spawned: it pulls in Asio.
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace tevra {

// An Asio context whose pending work can be destroyed ahead of its own destruction. A coroutine parked in
// one context's queue may hold work on another (spawned on a lane, waiting on a task timer), so the runtime
// destroys every context's pending work while all of them still exist.
template <class Context>
class ClosableContext : public Context {
 public:
  using Context::Context;
  void destroy_pending() { this->shutdown(); }
};

class Runtime {
 public:
  // `task_threads` 0 means one per core (at least 2).
  explicit Runtime(unsigned task_threads = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& tasks() { return tasks_; }
  boost::asio::io_context::executor_type executor() { return tasks_.get_executor(); }
  boost::asio::thread_pool& blocking() { return blocking_; }
  // One of a few single-threaded contexts, always the same one for the same key. A task that reads a socket
  // in long runs (a mail account) never hops between threads on one; since they live as long as the runtime,
  // sockets made on one may outlive the task that made them, and the task that replaces it (same key) runs
  // on the same thread as those sockets.
  boost::asio::io_context& lane(std::string_view key);

  // Runs `fn` on the main thread (the GTK thread or tevra-ipc's request thread).
  void post_main(std::function<void()> fn);
  // The host installs how work reaches its main thread; until then post_main runs `fn` on the task pool.
  void set_main_dispatcher(std::function<void(std::function<void()>)> dispatcher);

  // Stops the task runtime and joins every thread (idempotent).
  void stop();

 private:
  ClosableContext<boost::asio::io_context> tasks_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  ClosableContext<boost::asio::thread_pool> blocking_;
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<ClosableContext<boost::asio::io_context>>> lanes_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> lane_work_;
  std::mutex dispatcher_mutex_;
  std::function<void(std::function<void()>)> main_dispatcher_;
  bool stopped_ = false;
};

}  // namespace tevra
