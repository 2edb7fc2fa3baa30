#pragma once
// The store's own thread for header chunks: a sync hands each chunk to it and
// fetches the next one meanwhile. One thread for the store's life, started on
// first use, runs the jobs one at a time in the order given.
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "mail/store/error.h"

namespace tevra {

// A job handed to the store thread. Waits for the job when dropped, since a
// job may use its caller's data. Without a thread (none could be started) the
// job runs in `get`.
class PendingStore {
 public:
  PendingStore() = default;
  PendingStore(PendingStore&&) noexcept = default;
  PendingStore& operator=(PendingStore&& other) noexcept;
  PendingStore(const PendingStore&) = delete;
  PendingStore& operator=(const PendingStore&) = delete;
  ~PendingStore();

  [[nodiscard]] bool valid() const { return result_.valid(); }
  // Waits for the job and answers its result (rethrowing what it threw).
  [[nodiscard]] StoreResult<void> get();

 private:
  friend class StoreThread;
  void wait();
  std::future<StoreResult<void>> result_;
  std::packaged_task<StoreResult<void>()> deferred_;
};

class StoreThread {
 public:
  StoreThread() = default;
  // Runs the jobs still queued, then ends the thread.
  ~StoreThread();
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;

  template <class F>
  [[nodiscard]] PendingStore submit(F&& job) {
    return submit_task(std::packaged_task<StoreResult<void>()>(std::forward<F>(job)));
  }

 private:
  PendingStore submit_task(std::packaged_task<StoreResult<void>()> task);
  // Shared with the thread, which may outlive this object when the store's
  // last reference went with a job's own data.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::packaged_task<StoreResult<void>()>> jobs;
    bool stop = false;
  };
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool failed_ = false;  // the thread could not be started: jobs run in place
  std::thread thread_;   // started and read under the state's mutex
};

}  // namespace tevra
