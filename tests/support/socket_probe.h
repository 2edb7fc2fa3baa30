#pragma once
// Reads the TCP settings of another process's connections (or this one's) the way the kernel
// holds them: each socket is duplicated with pidfd_getfd and asked with getsockopt. Only a
// process's parent (or the process itself) may do this, which is what tests start.
//
//   auto found = test::tcp_keepalive_of(ipc->pid(), dovecot->port());
#include <sys/types.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "util/result.h"

namespace tevra::test {

struct TcpKeepalive {
  bool on = false;
  int idle_s = 0;
  int interval_s = 0;
  int probes = 0;
  int user_timeout_ms = 0;
  friend bool operator==(const TcpKeepalive&, const TcpKeepalive&) = default;
};
// For test failure messages.
std::ostream& operator<<(std::ostream& out, const TcpKeepalive& k);

// The settings of every TCP socket of `pid` whose peer is `peer_port` on a loopback address.
[[nodiscard]] Result<std::vector<TcpKeepalive>> tcp_keepalive_of(pid_t pid, std::uint16_t peer_port);

// The settings of one socket.
[[nodiscard]] Result<TcpKeepalive> read_tcp_keepalive(int fd);

}  // namespace tevra::test
