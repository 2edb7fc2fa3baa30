/*
 * Finds the TCP connections a process holds to one loopback port and reads their keepalive
 * options. Links in the process's fd folder under /proc give the socket numbers, a pidfd turns
 * each number into a duplicate here, and the duplicate is filtered by type and peer before it is
 * asked. A duplicate shares the open socket with the original, so closing it leaves the other
 * process's connection up.
 */
#include "support/socket_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace tevra::test {

namespace {

Result<int> get_int(int fd, int level, int name, const char* what) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return fail(std::string(what) + ": " + std::strerror(errno));
  return value;
}

// The peer's port when `fd` is a TCP socket connected to a loopback address.
std::optional<std::uint16_t> loopback_peer_port(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) return std::nullopt;
    return ntohs(in->sin_port);
  }
  if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return std::nullopt;
    return ntohs(in6->sin6_port);
  }
  return std::nullopt;
}

// Closes its descriptor on each way out of a scope, early returns and `continue` included; the -1
// of a failed call is left alone.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::ostream& operator<<(std::ostream& out, const TcpKeepalive& k) {
  return out << "{keepalive " << (k.on ? "on" : "off") << ", idle " << k.idle_s << " s, interval " << k.interval_s
             << " s, " << k.probes << " probes, user timeout " << k.user_timeout_ms << " ms}";
}

Result<TcpKeepalive> read_tcp_keepalive(int fd) {
  TcpKeepalive k;
  k.on = TRY(get_int(fd, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE")) != 0;
  k.idle_s = TRY(get_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, "TCP_KEEPIDLE"));
  k.interval_s = TRY(get_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, "TCP_KEEPINTVL"));
  k.probes = TRY(get_int(fd, IPPROTO_TCP, TCP_KEEPCNT, "TCP_KEEPCNT"));
  k.user_timeout_ms = TRY(get_int(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, "TCP_USER_TIMEOUT"));
  return k;
}

Result<std::vector<TcpKeepalive>> tcp_keepalive_of(pid_t pid, std::uint16_t peer_port) {
  Fd process{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  if (process.fd < 0) return fail(std::string("pidfd_open: ") + std::strerror(errno));
  std::vector<TcpKeepalive> out;
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds, ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (link_ec || !target.string().starts_with("socket:")) continue;
    int number = 0;
    try {
      number = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    // The socket may be closed between the listing and this call; that one is simply not there.
    Fd copy{static_cast<int>(::syscall(SYS_pidfd_getfd, process.fd, number, 0))};
    if (copy.fd < 0) {
      if (errno == EBADF) continue;
      return fail(std::string("pidfd_getfd: ") + std::strerror(errno));
    }
    const int type = TRY(get_int(copy.fd, SOL_SOCKET, SO_TYPE, "SO_TYPE"));
    // Stream sockets include Unix ones, and some have no peer; for those the port is nullopt,
    // which equals no number, so they drop out here.
    if (type != SOCK_STREAM || loopback_peer_port(copy.fd) != peer_port) continue;
    out.push_back(TRY(read_tcp_keepalive(copy.fd)));
  }
  // `ec` is set when the folder can't be opened. The iterator is then already at its end and the
  // loop runs zero times, so without this check the caller would see an empty list instead of a
  // failure.
  if (ec) return fail("cannot list " + fds.string() + ": " + ec.message());
  return out;
}

}  // namespace tevra::test
