/*
 * Runs store jobs on one background thread, first in, first out, and hands the caller a
 * PendingStore to collect the result from. submit_task starts the thread with the first job; the
 * queue, stop flag and wake signal live in a State that both sides share. If no thread can be
 * started, the job stays inside the PendingStore and runs when get is called.
 */
#include "mail/store/store_thread.h"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace tevra {

PendingStore& PendingStore::operator=(PendingStore&& other) noexcept {
  if (this != &other) {
    // The job being replaced may still use its caller's data, so it has to end first.
    wait();
    result_ = std::move(other.result_);
    deferred_ = std::move(other.deferred_);
  }
  return *this;
}

PendingStore::~PendingStore() { wait(); }

void PendingStore::wait() {
  // A deferred job that was never asked for is simply not run.
  if (result_.valid() && !deferred_.valid()) result_.wait();
}

StoreResult<void> PendingStore::get() {
  if (deferred_.valid()) {
    deferred_();
    deferred_ = {};
  }
  return result_.get();
}

StoreThread::~StoreThread() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_all();
  if (!thread_.joinable()) return;
  // The last reference may go away inside a job, on this very thread, and a thread cannot join
  // itself.
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

PendingStore StoreThread::submit_task(std::packaged_task<StoreResult<void>()> task) {
  PendingStore pending;
  pending.result_ = task.get_future();
  {
    std::lock_guard lock(state_->mutex);
    if (!failed_ && !thread_.joinable()) {
      try {
        thread_ = std::thread([state = state_] { run(state); });
      } catch (const std::system_error&) {
        failed_ = true;
      }
    }
    if (!failed_) {
      state_->jobs.push_back(std::move(task));
      state_->wake.notify_one();
      return pending;
    }
  }
  pending.deferred_ = std::move(task);
  return pending;
}

void StoreThread::run(const std::shared_ptr<State>& state) {
  ::pthread_setname_np(::pthread_self(), "tevra-store");
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [&] { return state->stop || !state->jobs.empty(); });
    // Waking with no jobs means stop was set; testing the queue, not stop, lets queued jobs finish
    // first.
    if (state->jobs.empty()) return;
    auto job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job();
    // Dropped before the next job: what the job held goes with it.
    job = {};
    lock.lock();
  }
}

}  // namespace tevra
