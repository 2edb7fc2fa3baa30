// The keepalive settings on a real loopback connection, read back from the kernel.
#include "net/tcp_keepalive.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/socket_probe.h"

namespace tevra::net {
namespace {

using namespace std::chrono_literals;

// A connected client socket (the listener and the accepted end are closed with it).
struct Loopback {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  int accepted = -1;
  Loopback() {
    // The port stays zero, so the kernel picks a free one at bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The order matters: getsockname writes the chosen port back into addr, and connect then uses
    // it. The backlog lets connect finish before accept is called, so one thread is enough. Any
    // failure returns early with accepted still -1, which the test asserts on.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0)
      return;
    accepted = ::accept(listener, nullptr, nullptr);
  }
  ~Loopback() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) ::close(fd);
  }
};

TEST(TcpKeepalive, a_connection_carries_the_settings_asked_for) {
  struct Case {
    const char* what;
    KeepaliveOptions options;
    test::TcpKeepalive expected;
  };
  // In both rows the user timeout equals idle plus interval times probes: 60 + 10 * 3 = 90 seconds
  // and 5 + 2 * 7 = 19 seconds.
  const Case cases[] = {
      {"defaults: a dead link ends in about 90 s", {}, {true, 60, 10, 3, 90'000}},
      {"other values", {.idle = 5s, .interval = 2s, .probes = 7, .user_timeout = 19'000ms}, {true, 5, 2, 7, 19'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Loopback link;
    ASSERT_GE(link.accepted, 0);
    // Keepalive must be off beforehand, otherwise a match afterwards would not prove that the call
    // set it.
    const auto before = test::read_tcp_keepalive(link.client);
    ASSERT_TRUE(before) << before.error();
    EXPECT_FALSE(before->on);
    ASSERT_TRUE(set_tcp_keepalive(link.client, c.options));
    const auto after = test::read_tcp_keepalive(link.client);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, c.expected);
  }
}

TEST(TcpKeepalive, what_is_not_a_tcp_socket_is_named_in_the_error) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // A pipe is not a socket, so the first option already fails. The result is kept and both ends
  // are closed before asserting, so a failed assertion leaks no descriptor.
  const auto on_pipe = set_tcp_keepalive(pipe_ends[0]);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ASSERT_FALSE(on_pipe);
  EXPECT_NE(on_pipe.error().find("SO_KEEPALIVE"), std::string::npos) << on_pipe.error();

  // A Unix socket accepts SO_KEEPALIVE but has no TCP options, so the failure moves on to
  // TCP_KEEPIDLE.
  const int unix_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const auto on_unix = set_tcp_keepalive(unix_socket);
  ::close(unix_socket);
  ASSERT_FALSE(on_unix);
  EXPECT_NE(on_unix.error().find("TCP_KEEPIDLE"), std::string::npos) << on_unix.error();
}

}  // namespace
}  // namespace tevra::net
