#include "util/bounded_call.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tevra {

Status call_and_wait(const std::function<void(std::function<void()>)>& post, std::function<void()> fn,
                     std::chrono::milliseconds limit) {
  struct Call {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool finished = false;
    bool abandoned = false;
    std::function<void()> fn;
  };
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  post([call] {
    {
      std::lock_guard lock(call->mutex);
      if (call->abandoned) return;
      call->started = true;
    }
    call->changed.notify_all();
    call->fn();
    call->fn = nullptr;  // what it holds goes while the caller still waits
    std::lock_guard lock(call->mutex);
    call->finished = true;
    call->changed.notify_all();
  });
  std::unique_lock lock(call->mutex);
  if (!call->changed.wait_for(lock, limit, [&] { return call->started; })) {
    call->abandoned = true;
    return fail("the window's thread did not answer in time");
  }
  // Started: its references into this frame must stay valid to its end.
  call->changed.wait(lock, [&] { return call->finished; });
  return {};
}

}  // namespace tevra
