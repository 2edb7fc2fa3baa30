#pragma once
// A blocking SMTP client connection: resolution, connect (each address in turn), implicit TLS
// or STARTTLS with the host name verified, replies and commands, the message data. Every wait
// is bounded. Asio stays in the .cpp file.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "net/smtp/error.h"
#include "net/smtp/reply.h"

namespace boost::asio::ssl {
class context;
}

namespace tevra::smtp {

template <class T>
using SmtpResult = std::expected<T, SmtpError>;

struct SmtpTimeouts {
  std::chrono::milliseconds connect{60'000};  // per address
  std::chrono::milliseconds io{60'000};       // per read, handshake or 16 KiB written
};

class SmtpConnection {
 public:
  // Connects to host:port; with `implicit_tls` the handshake runs before anything is read.
  // `tls` comes from tls::make_client_context.
  static SmtpResult<std::unique_ptr<SmtpConnection>> open(const std::string& host, std::uint16_t port,
                                                          bool implicit_tls,
                                                          std::unique_ptr<boost::asio::ssl::context> tls,
                                                          SmtpTimeouts timeouts = {});
  ~SmtpConnection();
  SmtpConnection(const SmtpConnection&) = delete;
  SmtpConnection& operator=(const SmtpConnection&) = delete;

  // The next reply, whatever its code.
  SmtpResult<Reply> read_reply();
  // Sends one command line (CRLF added) and reads its reply. Lines with CR or LF are refused.
  SmtpResult<Reply> command(std::string_view line);
  // Like `command`, but a reply outside 2xx/3xx becomes the matching reply error.
  SmtpResult<Reply> expect(std::string_view line);
  // Runs the TLS handshake on the open plain connection (after a 220 to STARTTLS).
  SmtpResult<void> start_tls();
  // Writes bytes as they are (the dot-stuffed data).
  SmtpResult<void> write_raw(std::string_view bytes);
  [[nodiscard]] bool tls_active() const;
  // Closes the connection at once.
  void shutdown();

 private:
  struct Impl;
  explicit SmtpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The error of a reply outside 2xx/3xx.
[[nodiscard]] SmtpError reply_error(const Reply& reply);

}  // namespace tevra::smtp
