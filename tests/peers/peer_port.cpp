/*
 * Learns where a peer listens, reads what it says first, and holds a port where nothing answers.
 * wait_for_port_file polls for the peer's report while watching the child; read_greeting takes a
 * port, connects, wraps the socket in TLS if asked and gathers bytes up to the first newline. Both
 * report failure through Result, whereas ClosedPort's constructor throws.
 */
#include "peers/peer_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tevra::peers {

namespace fs = std::filesystem;

Result<std::uint16_t> wait_for_port_file(const fs::path& file, ChildProcess& child,
                                         std::chrono::milliseconds timeout) {
  // wait_until returns true for a dead child as well as for a file, so this flag keeps the two
  // apart when the error is chosen.
  bool ended = false;
  const bool written = wait_until(
      [&] {
        // The file is tested before the child, and once more after the wait, so a peer that
        // reported its port and then exited still yields it.
        if (fs::exists(file)) return true;
        ended = !child.running();
        return ended;
      },
      timeout);
  // The peer writes the file under another name and renames it: once there, it is whole.
  if (written && fs::exists(file)) {
    const std::string text = read_file(file);
    char* end = nullptr;
    const long port = std::strtol(text.c_str(), &end, 10);
    // "40123\n" gives 40123, as text after the digits is ignored. An empty file leaves end at the
    // start of the text, and 0 or 65536 falls outside the range.
    if (end != text.c_str() && port > 0 && port < 65536) return static_cast<std::uint16_t>(port);
    return fail("the peer reported no port: \"" + text + "\"");
  }
  if (ended) return fail("the peer ended before it listened");
  return fail("the peer reported no port within " + std::to_string(timeout.count()) + " ms");
}

namespace {

// Closes the socket on each return path. read_greeting declares it before ctx and ssl, so it
// outlives the TLS session that uses it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> connect_loopback(int fd, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return fail(std::string("connect: ") + std::strerror(errno));
  return {};
}

}  // namespace

Result<std::string> read_greeting(std::uint16_t port, Tls tls, std::chrono::milliseconds timeout) {
  Fd sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) return fail("socket failed");
  // Every blocking step below waits at most the whole bound.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  TRY(connect_loopback(sock.fd, port));
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(nullptr, SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  if (tls == Tls::yes) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail("no TLS context");
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    ssl.reset(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), sock.fd) != 1) return fail("no TLS session");
    if (SSL_connect(ssl.get()) != 1) return fail("TLS handshake failed");
  }
  std::string line;
  // A greeting can arrive in pieces. The deadline is checked before each read because a peer that
  // sends single bytes would never trip the socket's own timeout.
  while (line.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return fail("no greeting in time; got \"" + line + "\"");
    char buf[512];
    const int n = ssl ? SSL_read(ssl.get(), buf, sizeof buf) : static_cast<int>(::recv(sock.fd, buf, sizeof buf, 0));
    if (n <= 0) return fail("the connection ended before a greeting; got \"" + line + "\"");
    line.append(buf, static_cast<std::size_t>(n));
  }
  // Drops the newline and whatever was read after it: "* OK hi\r\nmore" becomes "* OK hi\r", and
  // the next step removes the '\r'.
  line.erase(line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

ClosedPort::ClosedPort() {
  // No SO_REUSEADDR: another socket that asks for it still can't share the port.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0 here, so bind lets the kernel choose the port and getsockname writes the
  // choice back into a.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error(std::string("cannot hold a loopback port: ") + std::strerror(errno));
  port_ = ntohs(a.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tevra::peers
