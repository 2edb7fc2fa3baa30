#include <map>
#include <mutex>

#include "platform/secret_backend.h"

namespace tevra {

namespace {

class MemorySecretBackend final : public SecretBackend {
 public:
  SecretResult<std::optional<std::string>> read(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({std::string(service), std::string(user)});
    if (it == entries_.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  SecretResult<void> write(std::string_view service, std::string_view user, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    entries_[{std::string(service), std::string(user)}] = std::string(secret);
    return {};
  }
  SecretResult<void> remove(std::string_view service, std::string_view user) override {
    std::lock_guard lock(mutex_);
    entries_.erase({std::string(service), std::string(user)});
    return {};
  }
  SecretResult<int> remove_by_prefix(std::string_view service, std::string_view prefix) override {
    std::lock_guard lock(mutex_);
    int removed = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->first.first == service && it->first.second.starts_with(prefix)) {
        it = entries_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

std::mutex g_backend_mutex;
std::shared_ptr<SecretBackend> g_backend;

}  // namespace

std::shared_ptr<SecretBackend> make_memory_secret_backend() { return std::make_shared<MemorySecretBackend>(); }

std::shared_ptr<SecretBackend> secret_backend() {
  std::lock_guard lock(g_backend_mutex);
  if (!g_backend) g_backend = make_memory_secret_backend();
  return g_backend;
}

void set_secret_backend(std::shared_ptr<SecretBackend> backend) {
  std::lock_guard lock(g_backend_mutex);
  g_backend = std::move(backend);
}

}  // namespace tevra
