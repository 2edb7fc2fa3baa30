#pragma once
// A private SMTP submission server (aiosmtpd) for integration tests: a free loopback port, a
// certificate of the shared test CA, STARTTLS or implicit TLS, AUTH PLAIN/LOGIN/XOAUTH2. Each
// accepted message is kept with its envelope. Faults by address: RCPT full@ -> 452,
// nobody@ -> 550; MAIL FROM busy@ -> 451 after the data, drop@ -> connection dropped there,
// basicauth@ -> 550 5.7.139. A read rate makes the server a slow uplink's far end; a QUIT held
// keeps a client waiting after its message was accepted; a silent file, a server that accepts and
// says nothing.
//
//   auto smtp = peers::SmtpServer::start({});
//   smtp->port(); smtp->messages();   // user "me@example.com", password "secret-pw", token "token-123"
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peers/process.h"
#include "util/result.h"

namespace tevra::peers {

struct SmtpOptions {
  bool implicit_tls = false;
  bool starttls = true;
  std::string mechanisms = "PLAIN,LOGIN,XOAUTH2";
  bool smtputf8 = true;
  bool eight_bit_mime = true;
  std::optional<std::filesystem::path> cert, key;  // else the shared CA's localhost certificate
  std::optional<std::string> user, password;      // else kUser and kPassword
  int hold_after_data_seconds = 0;                // keep the message, then wait this long before the reply
  int read_bytes_per_second = 0;                  // a slow uplink: what clients send is read at this rate
  int hold_quit_seconds = 0;                      // wait this long before answering QUIT (logged "quit")
  // While this file exists, a connection is taken and never greeted (logged "silent"); once it is
  // gone the server greets, late.
  std::optional<std::filesystem::path> silent_file;
};

struct SmtpReceived {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::vector<std::string> mail_options;
  std::string auth;  // the mechanism of the login
  std::string data;
};

class SmtpServer {
 public:
  static constexpr const char* kUser = "me@example.com";
  static constexpr const char* kPassword = "secret-pw";
  static constexpr const char* kToken = "token-123";

  static Result<std::unique_ptr<SmtpServer>> start(const SmtpOptions& options);
  ~SmtpServer();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::vector<SmtpReceived> messages() const;
  // The server's record of the dialogue ("ehlo tls=no", "auth PLAIN ok", "mail a@b SMTPUTF8", ...).
  [[nodiscard]] std::vector<std::string> events() const;

 private:
  SmtpServer(TempDir dir, std::uint16_t port) : dir_(std::move(dir)), port_(port) {}
  TempDir dir_;
  std::uint16_t port_;
  std::optional<ChildProcess> process_;
};

}  // namespace tevra::peers
