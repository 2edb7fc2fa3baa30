/*
 * Switches on keepalive probes for a socket and sets their timing, one option after another. The
 * first refusal ends the sequence, and options set before it stay in force.
 */
#include "net/tcp_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tevra::net {

namespace {

Status set_int(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
    return fail(std::string("cannot set ") + what + ": " + std::strerror(errno));
  return {};
}

}  // namespace

Status set_tcp_keepalive(int fd, const KeepaliveOptions& options) {
  TRY(set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"));
  // Counted in seconds, like the interval; the defaults give 60 + 3 × 10 = 90 s of silence before
  // the link fails.
  TRY(set_int(fd, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(options.idle.count()), "TCP_KEEPIDLE"));
  TRY(set_int(fd, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(options.interval.count()), "TCP_KEEPINTVL"));
  TRY(set_int(fd, IPPROTO_TCP, TCP_KEEPCNT, options.probes, "TCP_KEEPCNT"));
  // This option takes milliseconds, unlike the two above.
  TRY(set_int(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(options.user_timeout.count()),
              "TCP_USER_TIMEOUT"));
  return {};
}

}  // namespace tevra::net
