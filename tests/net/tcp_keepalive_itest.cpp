// The mail connections carry TCP keepalive: an IMAP session against Dovecot and an SMTP connection
// against the SMTP peer, each socket read back from the kernel.
#include <gtest/gtest.h>
#include <unistd.h>

#include "mail/session/imap_session.h"
#include "net/smtp/client.h"
#include "net/tls/client_tls.h"
#include "peers/async.h"
#include "peers/dovecot.h"
#include "peers/smtp.h"
#include "support/socket_probe.h"

namespace tevra {
namespace {

// In order: on, idle seconds, interval seconds, probe count, user timeout in milliseconds. The two
// limits agree: 60 + 3 * 10 = 90 seconds.
const test::TcpKeepalive kExpected{true, 60, 10, 3, 90'000};

TEST(TcpKeepaliveOnMail, imap_sessions_carry_it) {
  auto dv = peers::Dovecot::start({});
  ASSERT_TRUE(dv) << dv.error();
  peers::AsyncRunner run;
  auto s = run(open_imap_session({"localhost", (*dv)->port()}, {LoginKind::Password, (*dv)->user, (*dv)->password}));
  ASSERT_TRUE(s) << s.error();
  // The probe has to run while the session is open, so logout comes last. Comparing against a
  // one-element vector also requires that exactly one connection of this process to that port is
  // found.
  const auto found = test::tcp_keepalive_of(::getpid(), (*dv)->port());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::vector<test::TcpKeepalive>{kExpected});
  run(logout(*s));
}

TEST(TcpKeepaliveOnMail, smtp_connections_carry_it) {
  for (const bool implicit_tls : {false, true}) {
    SCOPED_TRACE(implicit_tls ? "implicit TLS" : "plain, then STARTTLS");
    // STARTTLS is offered only when TLS is not implicit, so the two rounds cover both ways of
    // connecting.
    auto smtp = peers::SmtpServer::start({.implicit_tls = implicit_tls, .starttls = !implicit_tls});
    ASSERT_TRUE(smtp) << smtp.error();
    auto ctx = tls::make_client_context();
    ASSERT_TRUE(ctx) << ctx.error();
    auto conn = smtp::SmtpConnection::open("localhost", (*smtp)->port(), implicit_tls, std::move(*ctx));
    ASSERT_TRUE(conn) << conn.error().detail;
    // Waits for the server's greeting before the socket is probed. The test issues no STARTTLS
    // itself, so in the plain round the settings must already be there before any upgrade.
    ASSERT_TRUE((*conn)->read_reply());
    const auto found = test::tcp_keepalive_of(::getpid(), (*smtp)->port());
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, std::vector<test::TcpKeepalive>{kExpected});
  }
}

}  // namespace
}  // namespace tevra
