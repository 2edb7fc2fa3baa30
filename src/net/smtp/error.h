#pragma once
// The errors of the SMTP client, with the texts the outbox sender shows and searches.
#include <cstdint>
#include <string>

namespace tevra::smtp {

struct SmtpError {
  enum class Kind : std::uint8_t {
    transient_reply,  // 4xx
    permanent_reply,  // 5xx
    response,         // unreadable reply or bad challenge
    client,           // refused on our side (no STARTTLS, no mechanism)
    connection,       // no connection established
    network,          // a read, write or timeout on an open connection
    tls,
    shutdown,         // the connection was already closed
  };
  Kind kind = Kind::network;
  int code = 0;        // the reply code of a reply error
  std::string detail;  // the server's reply text, the system's message, ...

  // "permanent error (550): 5.1.1 <x>: Recipient address rejected", "network error: timed out", ...
  [[nodiscard]] std::string description() const;
};

}  // namespace tevra::smtp
