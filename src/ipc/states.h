#pragma once
// Managed states registered at start-up and looked up by type.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tevra::ipc {

class StateRegistry {
 public:
  // Registering a type a second time keeps the first value and drops the new one.
  template <class S>
  void manage(std::shared_ptr<S> state) {
    std::lock_guard lock(mutex_);
    states_.try_emplace(std::type_index(typeid(S)), std::move(state));
  }

  template <class S>
  [[nodiscard]] std::shared_ptr<S> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(S)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<S>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace tevra::ipc
