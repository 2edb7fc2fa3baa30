#pragma once
// Submits one finished message over SMTP: TLS always (implicit on 465, STARTTLS elsewhere),
// AUTH PLAIN or LOGIN for passwords and XOAUTH2 for tokens, and a failure class that tells the
// outbox sender whether to retry, give up, or look for the sent copy. Blocking; every wait is
// bounded by the I/O limit, the message data per piece written.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "mail/login.h"
#include "mail/send/send_outcome.h"
#include "net/smtp/error.h"

namespace tevra::send {

struct SmtpSendOptions {
  std::chrono::milliseconds connect_timeout{60'000};
  std::chrono::milliseconds io_timeout{60'000};
  std::uint16_t implicit_tls_port = 465;  // the port whose connection starts with TLS
};

// `hooks.accepted` runs on the 250 to the end of the data, before QUIT; QUIT's answer, or its
// absence, changes nothing: the message is delivered.
[[nodiscard]] SendOutcome smtp_send(const std::string& host, std::uint16_t port, const std::string& user,
                                    const LoginSecret& login, const std::string& from,
                                    const std::vector<std::string>& recipients, const std::string& message,
                                    const SmtpSendOptions& options = {}, const SubmissionHooks& hooks = {});

// A reply error keeps its class; anything else is transient, or unknown once the data was sent.
[[nodiscard]] SendFailure classify_smtp_error(const smtp::SmtpError& error, bool after_data);

// The account's server and login for one outbox pass.
struct SmtpSendJob {
  LoginSecret login;
  std::string host;
  std::string user;
  std::uint16_t port = 0;
  SmtpSendOptions options;

  [[nodiscard]] SendOutcome send(const std::string& from, const std::vector<std::string>& recipients,
                                 const std::string& message, const SubmissionHooks& hooks = {}) const {
    return smtp_send(host, port, user, login, from, recipients, message, options, hooks);
  }
};

}  // namespace tevra::send
