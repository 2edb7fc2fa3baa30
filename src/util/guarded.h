#pragma once
// A value behind a mutex that remembers when a critical section ended by an
// exception, so callers can answer "poisoned lock: another task failed inside".
#include <exception>
#include <mutex>
#include <utility>

#include "util/result.h"

namespace tevra {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  class Lock {
   public:
    Lock(Guarded& g) : g_(&g), lock_(g.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) g_->poisoned_ = true;
    }
    Lock(Lock&&) = default;
    T& operator*() { return g_->value_; }
    T* operator->() { return &g_->value_; }

   private:
    Guarded* g_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // The lock, or kPoisonedLock when an earlier holder failed inside.
  [[nodiscard]] Result<Lock> lock() {
    Lock l(*this);
    if (poisoned_) return fail(kPoisonedLock);
    return l;
  }

  // The lock even when poisoned (for callers that use the value as it is).
  [[nodiscard]] Lock lock_ignoring_poison() { return Lock(*this); }

  [[nodiscard]] bool poisoned() const { return poisoned_; }
  void poison_for_test() { poisoned_ = true; }

 private:
  std::mutex mutex_;
  T value_{};
  bool poisoned_ = false;
};

}  // namespace tevra
