#pragma once
// Small helpers for tests that start real peers: temporary folders, child processes that are
// always stopped, and bounded waits. peers/peer_port.h makes a peer's port its own.
//
//   auto dir = peers::TempDir::create("dovecot");
//   auto child = peers::ChildProcess::start({"/usr/sbin/dovecot", "-F", "-c", conf}, {.log = dir.path() / "log"});
//   peers::wait_until([&] { return ready(); }, 30s);
//   // ~ChildProcess sends SIGTERM to the child's process group, then SIGKILL after a grace period.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace tevra::peers {

// A fresh folder under $TMPDIR (or /tmp, or `base` when given), removed with
// everything in it on destruction.
class TempDir {
 public:
  static TempDir create(const std::string& prefix, const std::string& base = {});
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and released): only a
// candidate, which anyone may take before the peer binds it (peers/peer_port.h).
std::uint16_t free_loopback_port();

void sleep_ms(int ms);

// Polls `ready` every 20 ms until it holds or `timeout` passes.
template <class Pred>
bool wait_until(Pred ready, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    sleep_ms(20);
  }
}

struct ChildOptions {
  std::vector<std::pair<std::string, std::string>> env;  // added to the parent's environment
  std::optional<std::filesystem::path> log;              // stdout and stderr; else /dev/null
  std::optional<std::filesystem::path> cwd;
};

// A child process in its own process group; the destructor stops the group.
class ChildProcess {
 public:
  static Result<ChildProcess> start(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() { stop(); }

  int pid() const { return pid_; }
  bool running();
  // SIGTERM to the group, up to `grace` to exit, then SIGKILL; returns the wait status or -1.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  explicit ChildProcess(int pid) : pid_(pid) {}
  int pid_ = -1;
};

struct CommandOutput {
  int exit_code = -1;
  std::string output;  // stdout and stderr together
};

// Runs a program to its end with `input` on stdin, killed after `timeout`. An
// exit code other than 0 is an error holding the output.
[[nodiscard]] Result<CommandOutput> run_command(const std::vector<std::string>& argv, const std::string& input = {},
                                                std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                                const std::vector<std::pair<std::string, std::string>>& env = {});

// A started child in its own process group, its stdin and stdout on pipes held by the parent.
struct PipedChild {
  int pid = -1;
  int in_fd = -1;   // the child's stdin
  int out_fd = -1;  // the child's stdout
};
enum class ChildStderr { inherit, to_stdout };
[[nodiscard]] Result<PipedChild> spawn_piped(const std::vector<std::string>& argv,
                                             const std::vector<std::pair<std::string, std::string>>& env,
                                             ChildStderr err);

// Writes a whole file (creating folders), or fails with the path.
[[nodiscard]] Status write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace tevra::peers
