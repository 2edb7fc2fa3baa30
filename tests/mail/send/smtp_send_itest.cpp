// Submission against a real aiosmtpd server: TLS, login choice, extension checks and the class
// of every failure the outbox sender acts on.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "mail/send/smtp_send.h"
#include "peers/peer_port.h"
#include "peers/smtp.h"
#include "peers/test_ca.h"

namespace tevra::send {
namespace {

using peers::SmtpServer;

// The dot lines are the hard part of this body. SMTP ends the data at a line holding only a dot,
// so the bare "." before "end" would cut the message short unless the sender doubles leading dots.
// On the wire ".leading dot" becomes "..leading dot", "..two" becomes "...two" and "." becomes
// "..". The text must keep its CRLF line ends, since the tests compare what the server kept byte
// for byte.
const std::string kMessage =
    "From: me@example.com\r\nTo: you@example.com\r\nSubject: hi\r\n\r\nline one\r\n.leading dot\r\n..two\r\n.\r\nend\r\n";

// The default argument is the secret the peer accepts; a case that wants a refusal passes its own,
// as "nope" does.
LoginSecret password(std::string pw = SmtpServer::kPassword) { return {LoginKind::Password, "", std::move(pw)}; }
LoginSecret token(std::string t = SmtpServer::kToken) { return {LoginKind::OAuthToken, "", std::move(t)}; }

// The port decides how TLS starts. With the default 465 the peer's own port does not match, so the
// session opens in clear and upgrades with STARTTLS; a caller that passes the peer's port gets TLS
// from the first byte.
SmtpSendOptions fast(std::uint16_t implicit_port = 465) {
  return {.connect_timeout = std::chrono::seconds(10), .io_timeout = std::chrono::seconds(10), .implicit_tls_port = implicit_port};
}

// Returns null after recording the failure, because gtest's ASSERT macros cannot be used in a
// function that returns a value. Each caller must therefore assert the pointer before using it.
std::unique_ptr<SmtpServer> start(const peers::SmtpOptions& o) {
  auto s = SmtpServer::start(o);
  if (!s) ADD_FAILURE() << s.error();
  return s ? std::move(*s) : nullptr;
}

// An empty Expect, written {} in the tables, means the message must be sent, and its text is then
// ignored.
struct Expect {
  std::optional<SendFailureKind> kind;  // nothing: sent
  std::string text;                     // the failure text must start with this
};

void check(const SendOutcome& out, const Expect& want) {
  if (!want.kind) {
    EXPECT_TRUE(out) << out.error().text;
    return;
  }
  // ASSERT leaves only this function, so the calling test carries on with its own checks. It has
  // to stop here, since an outcome that was sent has no error to read below.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, *want.kind) << out.error().text;
  // A prefix is enough, which lets a case leave out the part of the text that depends on the
  // system or the library, as "network error" does.
  EXPECT_TRUE(out.error().text.starts_with(want.text)) << out.error().text;
}

TEST(SmtpSend, StartTlsServerTable) {
  // One server serves the whole table, so its kept messages pile up from case to case and the loop
  // has to count them.
  auto server = start({});
  ASSERT_TRUE(server);
  const std::uint16_t port = server->port();
  struct Case {
    const char* name;
    LoginSecret login;
    std::string from;
    std::vector<std::string> rcpts;
    std::string message;
    Expect want;
    std::string auth;  // the mechanism the server saw when sent
  };
  // Some addresses steer the peer: busy@ and drop@ as sender, full@ and nobody@ as recipient. In
  // the 452 case the first recipient is a good one, yet nothing may be delivered: one refused
  // recipient fails the whole submission. A connection lost after the data is neither transient
  // nor permanent, because the client cannot tell whether the server took the message.
  const std::vector<Case> cases = {
      {"password uses PLAIN when offered", password(), "me@example.com", {"you@example.com", "ann@example.com"}, kMessage, {}, "PLAIN"},
      {"token uses XOAUTH2", token(), "me@example.com", {"you@example.com"}, kMessage, {}, "XOAUTH2"},
      {"wrong password is permanent", password("nope"), "me@example.com", {"you@example.com"}, kMessage,
       {SendFailureKind::permanent, "permanent error (535): 5.7.8 Authentication credentials invalid"}, ""},
      {"452 to RCPT is transient", password(), "me@example.com", {"you@example.com", "full@example.com"}, kMessage,
       {SendFailureKind::transient, "transient error (452): 4.2.2 Mailbox full"}, ""},
      {"550 to RCPT is permanent with the server's text", password(), "me@example.com", {"nobody@example.com"}, kMessage,
       {SendFailureKind::permanent, "permanent error (550): 5.1.1 <nobody@example.com>: Recipient address rejected"}, ""},
      {"451 after the data is transient", password(), "busy@example.com", {"you@example.com"}, kMessage,
       {SendFailureKind::transient, "transient error (451): 4.3.0 Try again later"}, ""},
      {"a connection lost after the data is unknown", password(), "drop@example.com", {"you@example.com"}, kMessage,
       {SendFailureKind::unknown, "network error"}, ""},
      {"UTF-8 address with SMTPUTF8", password(), "me@example.com", {"jörg@example.com"}, kMessage, {}, "PLAIN"},
      {"8-bit body with 8BITMIME", password(), "me@example.com", {"you@example.com"}, "Subject: x\r\n\r\nGrüße\r\n", {}, "PLAIN"},
      {"bad recipient fails before connecting", password(), "me@example.com", {"you@example.com", "<x@y>"}, kMessage,
       {SendFailureKind::permanent, "invalid_address:<x@y>:Unbalanced angle bracket"}, ""},
      {"bad sender", password(), "me", {"you@example.com"}, kMessage,
       {SendFailureKind::permanent, "invalid_address:me:Missing domain or user"}, ""},
      {"no recipients", password(), "me@example.com", {}, kMessage,
       {SendFailureKind::permanent, "invalid_envelope:missing destination address, invalid envelope"}, ""},
  };
  // Messages the server should hold so far. After the two sent cases at the top it is 2, and the
  // wrong password after them must leave it at 2.
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(smtp_send("127.0.0.1", port, SmtpServer::kUser, c.login, c.from, c.rcpts, c.message, fast()), c.want);
    const auto got = server->messages();
    if (c.want.kind) {
      EXPECT_EQ(got.size(), delivered);
      continue;
    }
    // Must be an ASSERT, as back() on an empty list is undefined. The macro evaluates the
    // increment once.
    ASSERT_EQ(got.size(), ++delivered);
    const auto& m = got.back();
    EXPECT_EQ(m.auth, c.auth);
    EXPECT_EQ(m.mail_from, c.from);
    EXPECT_EQ(m.rcpt_tos, c.rcpts);
    EXPECT_EQ(m.data, c.message);  // dot-stuffing undone by the server gives the bytes back
    // 0xC3 is the first UTF-8 byte of ö, ü and ß, the non-ASCII letters used here. Only the first
    // recipient is searched, so a case with such a letter elsewhere, or with a letter outside that
    // range, needs a wider test. front() is valid because the case without recipients has already
    // left the loop.
    const bool utf8 = c.rcpts.front().find('\xc3') != std::string::npos;
    const bool eight_bit = c.message.find('\xc3') != std::string::npos;
    // Checked both ways: the option appears once when the message needs it and is absent when it
    // does not, even though the server offers it.
    EXPECT_EQ(std::ranges::count(m.mail_options, std::string("SMTPUTF8")), utf8 ? 1 : 0);
    EXPECT_EQ(std::ranges::count(m.mail_options, std::string("BODY=8BITMIME")), eight_bit ? 1 : 0);
  }
}

TEST(SmtpSend, ServerCapabilityTable) {
  // Signed by the shared test CA but for wrong.example, so the name is what fails to match when
  // the client connects to 127.0.0.1.
  const auto issued = peers::TestCa::shared().issue("wrong", {"DNS:wrong.example"});
  ASSERT_TRUE(issued) << issued.error();
  struct Case {
    const char* name;
    peers::SmtpOptions server;
    LoginSecret login;
    std::vector<std::string> rcpts;
    std::string message;
    Expect want;
    // Extra checks on the server once the outcome is checked; null means there are none.
    std::function<void(const SmtpServer&)> also;
  };
  // Looks for any login attempt, which shows that the secret was not offered on a connection the
  // client gave up.
  const auto no_auth_sent = [](const SmtpServer& s) {
    for (const auto& e : s.events()) EXPECT_FALSE(e.starts_with("auth")) << e;
  };
  // Two groups of failures differ in kind. Those that come from the server's TLS or login setup
  // are transient, while those where this message needs an extension the server lacks are
  // permanent.
  const std::vector<Case> cases = {
      {"only LOGIN offered", {.mechanisms = "LOGIN"}, password(), {"you@example.com"}, kMessage, {},
       [](const SmtpServer& s) { ASSERT_EQ(s.messages().size(), 1u); EXPECT_EQ(s.messages()[0].auth, "LOGIN"); }},
      {"implicit TLS", {.implicit_tls = true}, password(), {"you@example.com"}, kMessage, {},
       [](const SmtpServer& s) {
         ASSERT_EQ(s.messages().size(), 1u);
         // The first event is already under TLS, so no EHLO went in clear before it.
         EXPECT_EQ(s.events().front(), "ehlo tls=yes");
       }},
      {"no STARTTLS: nothing sent in clear", {.starttls = false}, password(), {"you@example.com"}, kMessage,
       {SendFailureKind::transient, "internal client error: STARTTLS is not supported on this server"}, no_auth_sent},
      {"token without XOAUTH2", {.mechanisms = "PLAIN,LOGIN"}, token(), {"you@example.com"}, kMessage,
       {SendFailureKind::transient, "internal client error: No compatible authentication mechanism was found"}, no_auth_sent},
      {"UTF-8 address without SMTPUTF8", {.smtputf8 = false}, password(), {"jörg@example.com"}, kMessage,
       {SendFailureKind::permanent, "smtputf8_unsupported"},
       [](const SmtpServer& s) {
         // The refusal must come before MAIL, so the server never sees the envelope.
         for (const auto& e : s.events()) EXPECT_FALSE(e.starts_with("mail")) << e;
       }},
      {"8-bit body without 8BITMIME", {.eight_bit_mime = false}, password(), {"you@example.com"}, "Subject: x\r\n\r\nGrüße\r\n",
       {SendFailureKind::permanent, "8bitmime_unsupported"}, nullptr},
      {"certificate for another name", {.cert = issued->cert, .key = issued->key}, password(), {"you@example.com"}, kMessage,
       {SendFailureKind::transient, "tls error"}, no_auth_sent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own server because the options differ, which also makes its message
    // count start at zero.
    auto server = start(c.server);
    ASSERT_TRUE(server);
    const auto implicit_port = c.server.implicit_tls ? server->port() : std::uint16_t{465};
    check(smtp_send("127.0.0.1", server->port(), SmtpServer::kUser, c.login, "me@example.com", c.rcpts, c.message,
                    fast(implicit_port)),
          c.want);
    if (c.also) c.also(*server);
  }
}

// A link much slower than the message is large: the limit is on each wait for progress, so the
// whole upload may take many limits. The end-of-data hook runs once, before the server has it.
TEST(SmtpSend, ASlowUplinkTakesAMessageThatNeedsManyTimesTheLimit) {
  // At 150,000 bytes a second, 1,500,000 bytes take about 10 s, over three times the 3 s limit set
  // below. A limit on the whole upload would fail this test.
  auto server = start({.read_bytes_per_second = 150'000});
  ASSERT_TRUE(server);
  std::string message = "From: me@example.com\r\nTo: you@example.com\r\nSubject: big\r\n\r\n";
  const std::string line = std::string(76, 'y') + "\r\n";
  while (message.size() < 1'500'000) message += line;
  SmtpSendOptions options = fast();
  // The upload takes about 10 s at the peer's rate; progress comes every tenth of a second.
  options.io_timeout = std::chrono::seconds(3);
  int hooks = 0;
  // 99 cannot pass for a real count, so a hook that never ran fails the check for 0.
  std::size_t held_at_hook = 99;
  const auto out = smtp_send("127.0.0.1", server->port(), SmtpServer::kUser, password(), "me@example.com",
                             {"you@example.com"}, message, options,
                             {.at_end_of_data =
                                  [&] {
                                    ++hooks;
                                    // Nothing is held yet at this point, which proves the closing
                                    // dot line has not gone. Returning true lets it go.
                                    held_at_hook = server->messages().size();
                                    return true;
                                  },
                              .accepted = {}});
  check(out, {});
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(held_at_hook, 0u);
  const auto got = server->messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, message);
}

// A hook that says no stops the submission before the closing dot line: nothing is delivered,
// and the failure is a passing one.
TEST(SmtpSend, StoppedAtTheEndOfTheDataDeliversNothing) {
  auto server = start({});
  ASSERT_TRUE(server);
  int accepted = 0;
  const auto out = smtp_send("127.0.0.1", server->port(), SmtpServer::kUser, password(), "me@example.com",
                             {"you@example.com"}, kMessage, fast(),
                             {.at_end_of_data = [] { return false; }, .accepted = [&] { ++accepted; }});
  check(out, {SendFailureKind::transient, "submission_stopped"});
  EXPECT_EQ(accepted, 0);
  // A second submission shows that the server still works, and the count after it shows that the
  // stopped message did not arrive late: only the second one is there.
  check(smtp_send("127.0.0.1", server->port(), SmtpServer::kUser, password(), "me@example.com", {"you@example.com"},
                  "Subject: after\r\n\r\nx\r\n", fast()),
        {});
  const auto got = server->messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "Subject: after\r\n\r\nx\r\n");
}

// The acceptance is told the moment the server answers the data, before QUIT: a server that holds
// its answer to QUIT (or never gives it) changes nothing, the message is delivered. Refusals and a
// connection lost after the data are never told as an acceptance.
TEST(SmtpSend, TheAcceptanceIsToldBeforeQuitWhateverQuitAnswers) {
  // 600 s is far beyond the 2 s the client waits, so the answer to QUIT cannot arrive in time and
  // the first case must succeed without it.
  auto server = start({.hold_quit_seconds = 600});
  ASSERT_TRUE(server);
  SmtpSendOptions options = fast();
  options.io_timeout = std::chrono::seconds(2);  // how long QUIT's answer is awaited
  struct Case {
    const char* name;
    std::string from;
    Expect want;
    int accepted;
  };
  // The accepted case has to stay first: kept_when_told is compared with 1, the server's total and
  // not a difference.
  const Case cases[] = {
      {"accepted, QUIT unanswered", "me@example.com", {}, 1},
      {"451 after the data", "busy@example.com", {SendFailureKind::transient, "transient error (451)"}, 0},
      {"connection lost after the data", "drop@example.com", {SendFailureKind::unknown, "network error"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int accepted = 0;
    // Both starting values fail the checks below if the hook never runs: 0 is not the expected 1,
    // and 99 is not the expected 0.
    std::size_t kept_when_told = 0;
    std::size_t quits_when_told = 99;
    const auto quits = [&] { return std::ranges::count(server->events(), std::string("quit")); };
    // The server's event log spans all cases, so QUITs are counted from here.
    const auto quits_before = quits();
    const auto out = smtp_send("127.0.0.1", server->port(), SmtpServer::kUser, password(), c.from, {"you@example.com"},
                               kMessage, options,
                               {.at_end_of_data = [] { return true; },
                                .accepted = [&] {
                                  ++accepted;
                                  kept_when_told = server->messages().size();
                                  quits_when_told = static_cast<std::size_t>(quits() - quits_before);
                                }});
    check(out, c.want);
    EXPECT_EQ(accepted, c.accepted);
    if (c.accepted == 0) continue;
    EXPECT_EQ(kept_when_told, 1u) << "told before the server kept the message";
    EXPECT_EQ(quits_when_told, 0u) << "told after QUIT went";
    EXPECT_EQ(quits() - quits_before, 1) << "QUIT was not sent after the acceptance";
  }
  // Still 1 after all three cases: the two failed submissions left nothing behind.
  EXPECT_EQ(server->messages().size(), 1u);
}

TEST(SmtpSend, NothingListeningIsTransient) {
  const peers::ClosedPort closed;
  const auto out = smtp_send("127.0.0.1", closed.port(), "me@example.com", password(), "me@example.com", {"you@example.com"},
                             kMessage, fast());
  // The prefix stops at the colon because the reason after it is worded by the system.
  check(out, {SendFailureKind::transient, "Connection error: "});
}

}  // namespace
}  // namespace tevra::send
