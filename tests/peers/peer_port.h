#pragma once
// Ports that belong to one peer. A peer that can take a port of its own (bind port 0) reports it
// in a file once it listens; one that needs its port named beforehand is started on a candidate
// and proven by an answer only it gives, and started again on another when the port was taken.
// A port where nothing may answer is held bound without listening, so no one else takes it.
//
//   auto port = peers::wait_for_port_file(dir / "port", child, 20s);      // the peer's own report
//   auto line = peers::read_greeting(port, peers::Tls::yes, 5s);           // "* OK ... <token>"
//   peers::ClosedPort closed;  closed.port();                              // connections refused
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "peers/process.h"
#include "util/result.h"

namespace tevra::peers {

// How many candidate ports a peer that names its port beforehand tries before giving up.
inline constexpr int kPortAttempts = 5;

// The port a peer wrote to `file` (written whole, once it listens), waiting at most `timeout`;
// fails at once when `child` ends first.
[[nodiscard]] Result<std::uint16_t> wait_for_port_file(const std::filesystem::path& file, ChildProcess& child,
                                                       std::chrono::milliseconds timeout);

enum class Tls { no, yes };

// Connects to 127.0.0.1:port (TLS without checking the certificate when asked) and reads the first
// line the server sends, without its line end; bounded by `timeout` as a whole.
[[nodiscard]] Result<std::string> read_greeting(std::uint16_t port, Tls tls, std::chrono::milliseconds timeout);

// A loopback port bound but never listening: a connection to it is refused, and no one else can
// bind it while this lives.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tevra::peers
