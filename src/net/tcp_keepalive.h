#pragma once
// TCP keepalive for the mail connections: a link that died without a word (a laptop asleep, a
// changed network, a NAT that forgot the flow) fails its reads within about a minute and a half,
// so the session ends and the account connects again, instead of waiting out a long IDLE.
#include <chrono>

#include "util/result.h"

namespace tevra::net {

struct KeepaliveOptions {
  std::chrono::seconds idle{60};      // silence before the first probe
  std::chrono::seconds interval{10};  // between unanswered probes
  int probes = 3;                     // unanswered probes that end the connection
  // Unacknowledged data ends the connection after the same time the probes take.
  std::chrono::milliseconds user_timeout{90'000};
};

// Sets SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT and TCP_USER_TIMEOUT on a connected
// TCP socket; the error names the option the kernel refused.
[[nodiscard]] Status set_tcp_keepalive(int fd, const KeepaliveOptions& options = {});

}  // namespace tevra::net
