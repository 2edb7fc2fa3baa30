#pragma once
// The OS credential store behind the keychain operations: libsecret (Secret Service) in the
// programs, an in-memory store in unit tests.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tevra {

enum class SecretFailure { Refused, NoAccess, Other };

struct SecretError {
  SecretFailure kind = SecretFailure::Other;
  std::string cause;  // the store's own description
};

template <class T>
using SecretResult = std::expected<T, SecretError>;

class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  // nullopt: no such entry.
  virtual SecretResult<std::optional<std::string>> read(std::string_view service, std::string_view user) = 0;
  virtual SecretResult<void> write(std::string_view service, std::string_view user, std::string_view secret) = 0;
  // Deleting a missing entry succeeds.
  virtual SecretResult<void> remove(std::string_view service, std::string_view user) = 0;
  // Deletes every entry of `service` whose user name begins with `prefix`; the number deleted.
  virtual SecretResult<int> remove_by_prefix(std::string_view service, std::string_view prefix) = 0;
};

// The process's store. Until a program installs one, an in-memory store is used.
[[nodiscard]] std::shared_ptr<SecretBackend> secret_backend();
void set_secret_backend(std::shared_ptr<SecretBackend> backend);
[[nodiscard]] std::shared_ptr<SecretBackend> make_memory_secret_backend();

}  // namespace tevra
