#include "mail/actor/session_permits.h"

#include <unordered_map>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace tevra {

namespace asio = boost::asio;

namespace {

// A parked wait's way back: the handler and the executor it resumes on.
struct WakeUp {
  asio::any_io_executor executor;
  asio::any_completion_handler<void()> handler;

  void post() && {
    asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(); });
  }
};

}  // namespace

// Holds the wake-ups of the waits parked in one execution context. Services shut down before the
// context's queue does, so a wake-up posted here lands in a queue that still exists, and a wait
// still parked at shutdown is destroyed with the context instead of being resumed into it later.
class PermitWakeService : public asio::execution_context::service {
 public:
  using key_type = PermitWakeService;
  static inline asio::execution_context::id id;

  explicit PermitWakeService(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Takes the handler; leaves it with the caller once the context is shutting down.
  bool park(const SessionPermits::Waiter* w, WakeUp& wake_up) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    parked_.emplace(w, std::move(wake_up));
    return true;
  }

  void wake(const SessionPermits::Waiter* w) {
    std::lock_guard lock(mutex_);  // held across the post, so shutdown can't begin in between
    auto it = parked_.find(w);
    if (it == parked_.end()) return;
    WakeUp wake_up = std::move(it->second);
    parked_.erase(it);
    std::move(wake_up).post();
  }

 private:
  void shutdown() override {
    std::unordered_map<const SessionPermits::Waiter*, WakeUp> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(parked_);
    }
    // `dropped` goes here, outside the lock: each waiting coroutine is torn down and gives its place back.
  }

  std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<const SessionPermits::Waiter*, WakeUp> parked_;
};

std::shared_ptr<SessionPermits::Waiter> SessionPermits::enqueue() {
  auto w = std::make_shared<Waiter>();
  std::lock_guard lock(mutex_);
  if (free_ > 0 && queue_.empty()) {
    --free_;
    w->granted = true;
  } else {
    queue_.push_back(w);
  }
  return w;
}

bool SessionPermits::granted(const std::shared_ptr<Waiter>& w) {
  std::lock_guard lock(mutex_);
  return w->granted;
}

void SessionPermits::abandon(const std::shared_ptr<Waiter>& w) {
  bool give_back = false;
  {
    std::lock_guard lock(mutex_);
    if (w->granted) give_back = true;
    else std::erase(queue_, w);
  }
  if (give_back) release();
}

void SessionPermits::release() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    ++free_;
    return;
  }
  auto next = std::move(queue_.front());
  queue_.pop_front();
  next->granted = true;
  if (next->parked) next->parked->wake(next.get());
}

std::size_t SessionPermits::free_count() {
  std::lock_guard lock(mutex_);
  return free_;
}

void SessionPermits::park(const std::shared_ptr<Waiter>& w, asio::any_io_executor executor,
                          asio::any_completion_handler<void()> handler) {
  auto& service = asio::use_service<PermitWakeService>(asio::query(executor, asio::execution::context));
  WakeUp wake_up{std::move(executor), std::move(handler)};
  bool ready = false;
  {
    std::lock_guard lock(mutex_);
    ready = w->granted;
    if (!ready) {
      w->parked = &service;
      if (service.park(w.get(), wake_up)) return;
      w->parked = nullptr;
    }
  }
  // Granted before it could sleep: resume at once. A context that is shutting down can't be
  // waited in: the handler is dropped here, outside the lock, and the coroutine with it.
  if (ready) std::move(wake_up).post();
}

}  // namespace tevra
