#pragma once
// A private D-Bus session bus, optionally with gnome-keyring's Secret Service on it (an unlocked
// login collection in a temporary home). Everything started is stopped by the destructor.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "util/result.h"

namespace tevra::test {

class KeyringPeer {
 public:
  // `with_keyring` false gives a bus on which no Secret Service runs (and none can be activated).
  [[nodiscard]] static Result<std::unique_ptr<KeyringPeer>> start(bool with_keyring = true);
  ~KeyringPeer();
  KeyringPeer(const KeyringPeer&) = delete;
  KeyringPeer& operator=(const KeyringPeer&) = delete;

  [[nodiscard]] const std::string& bus_address() const { return bus_address_; }

 private:
  KeyringPeer() = default;
  std::filesystem::path home_;
  std::string bus_address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

// Stops a process group started by the peers: SIGTERM, a bounded wait, then SIGKILL.
void stop_process_group(pid_t pid);

}  // namespace tevra::test
