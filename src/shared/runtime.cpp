#include "shared/runtime.h"

#include <boost/asio/post.hpp>

namespace tevra {

namespace {
constexpr unsigned kLanes = 2;
}

Runtime::Runtime(unsigned task_threads, unsigned blocking_threads)
    : work_(boost::asio::make_work_guard(tasks_)), blocking_(blocking_threads) {
  if (task_threads == 0) task_threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(task_threads);
  for (unsigned i = 0; i < task_threads; ++i) {
    threads_.emplace_back([this] { tasks_.run(); });
  }
  for (unsigned i = 0; i < kLanes; ++i) {
    lanes_.push_back(std::make_unique<ClosableContext<boost::asio::io_context>>(1));
    lane_work_.push_back(boost::asio::make_work_guard(*lanes_.back()));
    threads_.emplace_back([io = lanes_.back().get()] { io->run(); });
  }
}

boost::asio::io_context& Runtime::lane(std::string_view key) {
  return *lanes_[std::hash<std::string_view>{}(key) % lanes_.size()];
}

Runtime::~Runtime() {
  stop();
  // Work left queued is destroyed now, while every context it may refer to is still alive; each context's
  // own destruction then finds nothing left.
  for (auto& lane : lanes_) lane->destroy_pending();
  tasks_.destroy_pending();
  blocking_.destroy_pending();
}

void Runtime::post_main(std::function<void()> fn) {
  std::function<void(std::function<void()>)> dispatcher;
  {
    std::lock_guard lock(dispatcher_mutex_);
    dispatcher = main_dispatcher_;
  }
  if (dispatcher) {
    dispatcher(std::move(fn));
  } else {
    boost::asio::post(tasks_, std::move(fn));
  }
}

void Runtime::set_main_dispatcher(std::function<void(std::function<void()>)> dispatcher) {
  std::lock_guard lock(dispatcher_mutex_);
  main_dispatcher_ = std::move(dispatcher);
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  tasks_.stop();
  lane_work_.clear();
  for (auto& lane : lanes_) lane->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
}

}  // namespace tevra
