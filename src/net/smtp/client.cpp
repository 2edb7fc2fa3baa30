/*
 * Runs an SMTP session over one socket, plain or TLS, with blocking calls built on Asio's
 * asynchronous operations. Opening resolves the host, tries its addresses in turn and, for
 * implicit TLS, finishes the handshake before a connection is handed out. A command goes out
 * through write, and its reply comes back through read_line into a ReplyReader, so the caller gets
 * a whole reply or an error. Once the name is resolved, each started operation is waited for in
 * run, which applies the time limit. The tls flag picks the encrypted or plain path; closed makes
 * later reads and non-empty writes fail with the shutdown error.
 */
#include "net/smtp/client.h"

#include <openssl/ssl.h>
#include <sys/ioctl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "net/tcp_keepalive.h"
#include "net/tls/client_tls.h"

namespace tevra::smtp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr std::size_t kMaxLine = 16 * 1024;
// One TLS record's worth: at 1 kB/s a piece still lands well inside the progress limit.
constexpr std::size_t kWritePiece = 16 * 1024;

SmtpError err(SmtpError::Kind kind, std::string detail) { return SmtpError{.kind = kind, .code = 0, .detail = std::move(detail)}; }
}  // namespace

// Sorts by range: 550 is permanent, 451 is transient. A code below 400, such as a 250 where the
// caller cannot use it, becomes a response error.
SmtpError reply_error(const Reply& reply) {
  const auto kind = reply.code >= 500 ? SmtpError::Kind::permanent_reply
                    : reply.code >= 400 ? SmtpError::Kind::transient_reply
                                        : SmtpError::Kind::response;
  return SmtpError{.kind = kind, .code = reply.code, .detail = reply.text()};
}

struct SmtpConnection::Impl {
  // Declared first so that it is destroyed last: the stream's socket is bound to this context and
  // must go before it.
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> ctx;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> stream;
  // The two extra bytes let a line of exactly 16384 bytes fit with its CRLF. A full buffer without
  // a CRLF ends the read with not_found, which bounds the memory one reply line can take.
  asio::streambuf buffer{kMaxLine + 2};
  std::string host;
  SmtpTimeouts timeouts;
  bool tls = false;
  bool closed = false;

  tcp::socket& socket() { return stream->next_layer(); }

  // Bytes written but not yet taken by the peer (0 where the system does not tell).
  int unsent() {
    int n = 0;
    if (::ioctl(socket().native_handle(), TIOCOUTQ, &n) != 0) return 0;
    return n;
  }

  // Runs the started operation until it completes or the timeout passes with no progress; a late
  // operation is cancelled by closing the socket, which also ends the connection. While written
  // bytes still drain to a slow peer (the end of a large message), the wait goes on.
  bool run(std::chrono::milliseconds timeout, const bool& done) {
    // A context that ran out of work stays stopped, and run_for would return at once without this
    // restart.
    io.restart();
    // With a 60 s limit, 200000 unsent bytes at the start and 120000 after the first wait count as
    // progress, so a second wait begins; if 120000 remain after that one, the operation is late.
    // With nothing unsent, a single wait decides.
    for (int left = unsent();;) {
      io.run_for(timeout);
      if (done) return true;
      const int now = unsent();
      if (now == 0 || now >= left) break;
      left = now;
      io.restart();
    }
    // The handler refers to local variables of the caller, so it must run before this returns.
    // Closing the socket makes the pending operation finish, and the io.run below delivers it.
    // That may set done, but the answer stays false.
    boost::system::error_code ignored;
    socket().close(ignored);
    closed = true;
    io.restart();
    io.run();
    return false;
  }

  SmtpError io_error(const boost::system::error_code& ec, bool timed_out) {
    if (timed_out) return err(SmtpError::Kind::network, "timed out");
    // stream_truncated is a TCP end without TLS's own closing message, so it is reported like a
    // plain end of stream.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      closed = true;
      return err(SmtpError::Kind::network, "connection closed by the server");
    }
    if (ec.category() == asio::error::get_ssl_category()) return err(SmtpError::Kind::tls, ec.message());
    return err(SmtpError::Kind::network, ec.message());
  }

  // Writes in pieces, each wait bounded on its own: the limit is on a stalled peer, not on the
  // time a large message takes over a slow link.
  SmtpResult<void> write(std::string_view bytes) {
    // 40000 bytes go out as 16384, 16384 and 7232, each with a fresh limit. An error in the middle
    // leaves the earlier pieces sent, so the caller cannot simply repeat the call on this
    // connection.
    while (!bytes.empty()) {
      if (closed) return std::unexpected(err(SmtpError::Kind::shutdown, ""));
      const std::string_view piece = bytes.substr(0, kWritePiece);
      bool done = false;
      boost::system::error_code result;
      auto handler = [&](const boost::system::error_code& ec, std::size_t) { result = ec; done = true; };
      if (tls) asio::async_write(*stream, asio::buffer(piece.data(), piece.size()), handler);
      else asio::async_write(socket(), asio::buffer(piece.data(), piece.size()), handler);
      if (!run(timeouts.io, done)) return std::unexpected(io_error({}, true));
      if (result) return std::unexpected(io_error(result, false));
      bytes.remove_prefix(piece.size());
    }
    return {};
  }

  // One read may bring in more than one line. What follows the first CRLF stays in buffer, and the
  // next call takes it from there.
  SmtpResult<std::string> read_line() {
    if (closed) return std::unexpected(err(SmtpError::Kind::shutdown, ""));
    bool done = false;
    boost::system::error_code result;
    auto handler = [&](const boost::system::error_code& ec, std::size_t) { result = ec; done = true; };
    if (tls) asio::async_read_until(*stream, buffer, "\r\n", handler);
    else asio::async_read_until(socket(), buffer, "\r\n", handler);
    if (!run(timeouts.io, done)) return std::unexpected(io_error({}, true));
    if (result == asio::error::not_found) return std::unexpected(err(SmtpError::Kind::response, "reply line too long"));
    if (result) return std::unexpected(io_error(result, false));
    // Copied before consume, which invalidates this view. The find below cannot miss, because the
    // read succeeds only once a CRLF is in the buffer.
    const auto data = buffer.data();
    std::string all(asio::buffers_begin(data), asio::buffers_end(data));
    const auto eol = all.find("\r\n");
    buffer.consume(eol + 2);
    return all.substr(0, eol);
  }

  SmtpResult<void> handshake() {
    SSL* ssl = stream->native_handle();
    // Must come before the handshake starts: the server name travels in the first message, and the
    // certificate is checked while the handshake runs.
    if (auto ok = tls::prepare_client(ssl, host); !ok) return std::unexpected(err(SmtpError::Kind::tls, ok.error()));
    bool done = false;
    boost::system::error_code result;
    stream->async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& ec) {
      result = ec;
      done = true;
    });
    if (!run(timeouts.io, done)) return std::unexpected(err(SmtpError::Kind::tls, "handshake timed out"));
    if (result) {
      std::string text = result.message();
      if (const std::string v = tls::verify_failure(ssl); !v.empty()) text += " (" + v + ")";
      // After a failed handshake the stream can carry neither plain text nor TLS, so the
      // connection is given up.
      closed = true;
      return std::unexpected(err(SmtpError::Kind::tls, text));
    }
    tls = true;
    return {};
  }
};

SmtpConnection::SmtpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SmtpConnection::~SmtpConnection() { shutdown(); }

// tls_ctx must not be null even for a plain connection: the stream is built on it here, and
// start_tls may need it later.
SmtpResult<std::unique_ptr<SmtpConnection>> SmtpConnection::open(const std::string& host, std::uint16_t port,
                                                                 bool implicit_tls,
                                                                 std::unique_ptr<asio::ssl::context> tls_ctx,
                                                                 SmtpTimeouts timeouts) {
  auto impl = std::make_unique<Impl>();
  impl->host = host;
  impl->timeouts = timeouts;
  impl->ctx = std::move(tls_ctx);
  impl->stream = std::make_unique<asio::ssl::stream<tcp::socket>>(impl->io, *impl->ctx);

  tcp::resolver resolver(impl->io);
  tcp::resolver::results_type endpoints;
  {
    bool done = false;
    boost::system::error_code result;
    resolver.async_resolve(host, std::to_string(port), [&](const boost::system::error_code& ec, tcp::resolver::results_type r) {
      result = ec;
      endpoints = std::move(r);
      done = true;
    });
    impl->io.restart();
    impl->io.run_for(timeouts.connect);
    if (!done) {
      // The handler writes to done and result in this block, so it has to run before the block
      // ends.
      resolver.cancel();
      impl->io.restart();
      impl->io.run();
    }
    if (!done || result || endpoints.empty())
      return std::unexpected(err(SmtpError::Kind::connection, "could not resolve to any address"));
  }
  // Each failed address overwrites this, so the caller sees the reason for the last one tried.
  SmtpError last = err(SmtpError::Kind::connection, "could not resolve to any address");
  bool connected = false;
  for (const auto& entry : endpoints) {
    boost::system::error_code ignored;
    // The socket of a failed attempt may belong to the other address family; once closed,
    // async_connect opens it anew to suit the entry. A timeout in run also set the closed flag,
    // which must not carry over to the next address.
    impl->socket().close(ignored);
    impl->closed = false;
    bool done = false;
    boost::system::error_code result;
    impl->socket().async_connect(entry.endpoint(), [&](const boost::system::error_code& ec) {
      result = ec;
      done = true;
    });
    if (!impl->run(timeouts.connect, done)) {
      last = err(SmtpError::Kind::connection, "connection timed out");
      continue;
    }
    if (result) {
      last = err(SmtpError::Kind::connection, result.message());
      continue;
    }
    connected = true;
    impl->closed = false;
    break;
  }
  if (!connected) return std::unexpected(last);
  // Best effort: a dead link then fails the transfer instead of waiting out every limit.
  (void)net::set_tcp_keepalive(impl->socket().native_handle());
  if (implicit_tls) {
    if (auto ok = impl->handshake(); !ok) return std::unexpected(ok.error());
  }
  return std::unique_ptr<SmtpConnection>(new SmtpConnection(std::move(impl)));
}

SmtpResult<Reply> SmtpConnection::read_reply() {
  ReplyReader reader;
  std::string error;
  // A false answer from feed with an empty error means that more lines are due, so the loop reads
  // on.
  for (;;) {
    auto line = impl_->read_line();
    if (!line) return std::unexpected(line.error());
    if (reader.feed(*line, error)) return reader.take();
    if (!error.empty()) return std::unexpected(err(SmtpError::Kind::response, error + ": " + *line));
  }
}

SmtpResult<Reply> SmtpConnection::command(std::string_view line) {
  // A line break inside the text, say in an address, would reach the server as a second command,
  // and replies would no longer pair up with commands.
  if (line.find_first_of("\r\n") != std::string_view::npos)
    return std::unexpected(err(SmtpError::Kind::client, "line break in a command"));
  std::string out(line);
  out += "\r\n";
  if (auto ok = impl_->write(out); !ok) return std::unexpected(ok.error());
  return read_reply();
}

SmtpResult<Reply> SmtpConnection::expect(std::string_view line) {
  auto reply = command(line);
  // 3xx passes as well, so the 354 that answers DATA comes back as a reply.
  if (reply && !reply->positive()) return std::unexpected(reply_error(*reply));
  return reply;
}

SmtpResult<void> SmtpConnection::start_tls() {
  if (impl_->buffer.size() > 0)  // bytes sent before the handshake would be trusted as if encrypted
    return std::unexpected(err(SmtpError::Kind::response, "data after the STARTTLS reply"));
  return impl_->handshake();
}

SmtpResult<void> SmtpConnection::write_raw(std::string_view bytes) { return impl_->write(bytes); }

bool SmtpConnection::tls_active() const { return impl_->tls; }

void SmtpConnection::shutdown() {
  // Repeated calls do nothing, which lets the destructor follow an explicit shutdown. No QUIT is
  // sent; a caller who wants one issues it first.
  if (!impl_ || impl_->closed) return;
  boost::system::error_code ignored;
  impl_->socket().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->socket().close(ignored);
  impl_->closed = true;
}

}  // namespace tevra::smtp
