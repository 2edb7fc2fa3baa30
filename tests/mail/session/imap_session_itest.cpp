// Opening sessions against Dovecot and against a scripted server for the
// failures Dovecot can't produce.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mail/session/imap_session.h"
#include "mail/session/session_wire.h"
#include "net/imap/records.h"
#include "peers/async.h"
#include "peers/dovecot.h"
#include "peers/peer_port.h"
#include "peers/scripted_imap.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Limits are short so that a stalled peer ends a stage in about two seconds. Tests that need one
// stage to behave differently take this set and change a single field.
SessionOptions quick() {
  SessionOptions o;
  o.connect_timeout = 2s;
  o.read_timeout = 2s;
  o.write_timeout = 2s;
  return o;
}

// Runs the opening coroutine to its end and returns its result. The runner comes from the caller
// because logout and later commands on the session are driven through the same one; callers
// declare it before the session, so it is destroyed after it.
Result<ImapSession> open(peers::AsyncRunner& run, const Endpoint2& ep, const LoginSecret& login,
                         SessionOptions options = quick()) {
  return run(open_imap_session(ep, login, options));
}

LoginSecret password(std::string user, std::string secret) {
  return LoginSecret{LoginKind::Password, std::move(user), std::move(secret)};
}

TEST(ImapSessionDovecot, capability_variants_set_the_flags) {
  struct Variant {
    const char* capabilities;
    ServerCaps want;
  };
  // A row names the flags it expects to be set; the others keep their defaults and are compared
  // too, so a flag set without cause also fails. Names match in any case, QRESYNC alone also sets
  // condstore, and XLIST counts as special_use.
  const Variant variants[] = {
      {"", ServerCaps{.idle = true, .condstore = true, .qresync = true, .uidplus = true, .special_use = true,
                      .move_ext = true}},
      {"IMAP4rev1 UIDPLUS", ServerCaps{.uidplus = true}},
      // Lower and mixed case, QRESYNC without CONDSTORE, XLIST without SPECIAL-USE.
      {"imap4rev1 idle Move qresync xlist", ServerCaps{.idle = true, .condstore = true, .qresync = true,
                                                        .special_use = true, .move_ext = true}},
      {"IMAP4rev1 X-GM-EXT-1 UTF8=ACCEPT CONDSTORE",
       ServerCaps{.condstore = true, .gmail_ext = true, .utf8_accept = true}},
  };
  for (const Variant& v : variants) {
    // The capability string is a start option of the server, so each row needs a Dovecot of its
    // own.
    auto dv = peers::Dovecot::start({.capabilities = v.capabilities});
    ASSERT_TRUE(dv) << dv.error();
    peers::AsyncRunner run;
    // The password holds a quote and a backslash: it only logs in when escaped.
    auto s = open(run, {"localhost", (*dv)->port()}, password((*dv)->user, (*dv)->password));
    ASSERT_TRUE(s) << s.error();
    const ServerCaps& c = s->caps;
    SCOPED_TRACE(v.capabilities);
    // Flags are compared one by one, so that a failure names the flag and, through the trace, the
    // capability string.
    EXPECT_EQ(c.idle, v.want.idle);
    EXPECT_EQ(c.condstore, v.want.condstore);
    EXPECT_EQ(c.qresync, v.want.qresync);
    EXPECT_EQ(c.uidplus, v.want.uidplus);
    EXPECT_EQ(c.special_use, v.want.special_use);
    EXPECT_EQ(c.move_ext, v.want.move_ext);
    EXPECT_EQ(c.gmail_ext, v.want.gmail_ext);
    EXPECT_EQ(c.utf8_accept, v.want.utf8_accept);
    run(logout(*s));
  }
}

TEST(ImapSessionDovecot, eight_bit_password_logs_in_as_a_literal) {
  // This password is 10 characters but 14 bytes in UTF-8. IMAP quoted strings carry 7-bit text, so
  // it has to travel as a literal, announced by its byte count.
  auto dv = peers::Dovecot::start({.password = "pässwörd ✓"});
  ASSERT_TRUE(dv) << dv.error();
  peers::AsyncRunner run;
  auto s = open(run, {"localhost", (*dv)->port()}, password((*dv)->user, "pässwörd ✓"));
  ASSERT_TRUE(s) << s.error();
  run(logout(*s));
}

TEST(ImapSessionDovecot, refused_login_carries_the_server_text) {
  // Dovecot by default holds back its answer to a failed login. Without this setting the delay
  // could run into the 2 s read limit and give a timeout instead of the refusal.
  auto dv = peers::Dovecot::start({.extra_config = "auth_failure_delay = 0\n"});
  ASSERT_TRUE(dv) << dv.error();
  peers::AsyncRunner run;
  auto s = open(run, {"127.0.0.1", (*dv)->port()}, password((*dv)->user, "wrong"));
  ASSERT_FALSE(s);
  // The text joins the stage that failed, the kind of answer (a tagged NO gives "no response") and
  // the server's words with their bracketed code.
  EXPECT_EQ(s.error(), "imap_auth_failed:no response: [AUTHENTICATIONFAILED] Authentication failed.");
}

// Steps up to a logged-in state, for scripts that test what follows.
std::string logged_in(const std::string& capabilities) {
  // Returns steps without the enclosing brackets, so callers can put others before and after them.
  // The LOGIN step matches user u@x with password pw, so sessions on these scripts must log in
  // with exactly those.
  return R"({"send": "* OK ready"}, {"expect": "\\S+ LOGIN \"u@x\" \"pw\""}, {"send": "{tag} OK in"},
            {"expect": "\\S+ CAPABILITY"}, {"send": "* CAPABILITY )" + capabilities + R"("},
            {"send": "{tag} OK done"})";
}

// One script, the login tried against it and the whole error text expected. The text also decides
// whether the server must have received nothing, see the end of the loop.
struct FailureCase {
  const char* name;
  std::string script;
  LoginSecret login;
  std::string want;
};

TEST(ImapSessionScripted, each_stage_fails_with_its_text) {
  const LoginSecret pw = password("u@x", "pw");
  const FailureCase cases[] = {
      {"closed after the handshake", R"([{"close": true}])", pw, "imap_greeting_failed:connection_lost"},
      {"no greeting", R"([{"sleep": 5}])", pw, "imap_greeting_failed:timed out"},
      {"garbage greeting", R"([{"send": "* 1 FETCH (UID"}])", pw, "imap_greeting_failed:parse: unterminated list"},
      // A BYE greeting is not judged; the login then finds the stream ended.
      {"bye greeting", R"([{"send": "* BYE not today"}, {"expect": "\\S+ LOGIN .*"}, {"close": true}])", pw,
       "imap_auth_failed:connection lost"},
      {"login refused",
       R"([{"send": "* OK hi"}, {"expect": "\\S+ LOGIN .*"}, {"send": "{tag} NO [AUTHENTICATIONFAILED] Invalid credentials (Failure\u0029"}])",
       pw, "imap_auth_failed:no response: [AUTHENTICATIONFAILED] Invalid credentials (Failure)"},
      {"login line break", R"([{"send": "* OK hi"}])", password("u@x", "a\r\nA1 LOGOUT"),
       "imap_auth_failed:validate: line break or NUL in a string argument"},
      {"password with NUL", R"([{"send": "* OK hi"}])", password("u@x", std::string("a\0b", 3)),
       "imap_auth_failed:invalid_password"},
      {"XOAUTH2 user with 0x01", R"([{"send": "* OK hi"}])",
       {LoginKind::OAuthToken, "u@x\x01" "auth=Bearer forged", "tok"},
       "imap_auth_failed:validate: 0x01 in the XOAUTH2 user or token"},
      {"XOAUTH2 token with 0x01", R"([{"send": "* OK hi"}])", {LoginKind::OAuthToken, "u@x", "tok\x01\x01"},
       "imap_auth_failed:validate: 0x01 in the XOAUTH2 user or token"},
      {"capability refused",
       R"([{"send": "* OK hi"}, {"expect": "\\S+ LOGIN .*"}, {"send": "{tag} OK"}, {"expect": "\\S+ CAPABILITY"}, {"send": "{tag} BAD no way"}])",
       pw, "imap_capability_failed:bad response: no way"},
      {"capability stalls",
       R"([{"send": "* OK hi"}, {"expect": "\\S+ LOGIN .*"}, {"send": "{tag} OK"}, {"expect": "\\S+ CAPABILITY"}, {"sleep": 5}])",
       pw, "imap_capability_failed:io: timed out"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = peers::ScriptedImap::start(c.script);
    ASSERT_TRUE(server) << server.error();
    peers::AsyncRunner run;
    SessionOptions o = quick();
    // Stalling scripts sleep for 5 s, longer than any limit here, so the client gives up first.
    // The capability stall ends at this 500 ms; the missing greeting ends at the connect limit of
    // 2 s, the longer of the two.
    o.read_timeout = 500ms;
    auto s = open(run, {"localhost", (*server)->port()}, c.login, o);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.want);
    // These logins are turned down before anything is written: a line break could start a second
    // command, and 0x01 separates the fields of an XOAUTH2 response. The greeting has been read by
    // then, but the server must have seen no line from the client.
    if (c.want.find("validate") != std::string::npos || c.want.ends_with("invalid_password"))
      EXPECT_TRUE((*server)->received().empty()) << "nothing may be sent";
  }
}

TEST(ImapSessionScripted, tls_must_verify_the_server) {
  peers::AsyncRunner run;
  // The greeting arrives in clear text where the client expects a TLS handshake, so the session
  // must fail there rather than go on unencrypted.
  auto plain = peers::ScriptedImap::start(R"([{"send": "* OK plain text"}])", {.plain = true});
  ASSERT_TRUE(plain) << plain.error();
  auto s = open(run, {"localhost", (*plain)->port()}, password("u@x", "pw"));
  ASSERT_FALSE(s);
  // Only the stage is compared, as the rest of the text is the TLS layer's own wording.
  EXPECT_TRUE(s.error().starts_with("imap_tls_failed:")) << s.error();

  // This server does speak TLS, but its certificate names wrong.example while the client connects
  // to localhost.
  auto wrong = peers::ScriptedImap::start(R"([{"send": "* OK hi"}])",
                                          {.cert = "wrong", .sans = {"DNS:wrong.example"}});
  ASSERT_TRUE(wrong) << wrong.error();
  s = open(run, {"localhost", (*wrong)->port()}, password("u@x", "pw"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("imap_tls_failed:")) << s.error();
  // The reason is checked as well as the stage, so that a handshake failing for some other cause
  // does not pass as a name check.
  EXPECT_NE(s.error().find("hostname mismatch"), std::string::npos) << s.error();
  // No LOGIN line may have left the client, or the password would have gone to a server that was
  // not verified.
  EXPECT_TRUE((*wrong)->received().empty());
}

TEST(ImapSessionScripted, connect_failures) {
  peers::AsyncRunner run;
  // Nothing listens on a port held closed.
  const peers::ClosedPort closed;
  auto s = open(run, {"127.0.0.1", closed.port()}, password("u", "p"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "imap_connect_failed:Connection refused");

  // Name lookup counts against the connect limit, so a slow resolver gets 10 s to report the
  // missing name. The .invalid domain is reserved and never resolves in the public DNS.
  SessionOptions slow_dns = quick();
  slow_dns.connect_timeout = 10s;
  s = open(run, {"no-such-host.invalid", 993}, password("u", "p"), slow_dns);
  ASSERT_FALSE(s);
  // A machine whose resolver never answers can only show the deadline here.
  if (s.error() != "imap_connect_timeout")
    EXPECT_EQ(s.error(), "imap_connect_failed:could not resolve to any address");

  // A listener that never accepts: once its backlog is full, further
  // connection attempts get no answer at all.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one at bind; getsockname then writes it back into
  // this structure for the connects below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  // The queue can take slightly more than the backlog of 0 asks for, hence several fillers. They
  // are non-blocking because a connect that gets no answer would hold up the test, and they stay
  // open until the session attempt is over so that the queue remains full.
  for (int i = 0; i < 3; ++i) {
    const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  SessionOptions o = quick();
  o.connect_timeout = 400ms;
  const auto started = std::chrono::steady_clock::now();
  s = open(run, {"127.0.0.1", ntohs(a.sin_port)}, password("u", "p"), o);
  ASSERT_FALSE(s);
  // Running out of time has a text of its own, apart from the "imap_connect_failed:" form that
  // carries a reason.
  EXPECT_EQ(s.error(), "imap_connect_timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // over 10x the limit: a loaded machine is slow
  for (int f : fillers) ::close(f);
  ::close(listener);
}

TEST(ImapSessionScripted, xoauth2_answers_each_challenge_with_the_same_response) {
  // Built with the function the session is expected to agree with; its exact bytes are pinned by
  // the test ImapSession.xoauth2_initial_response.
  const std::string response = xoauth2_response("u@gmail.com", "tok");
  // The capability list sent during the login is shorter than the answer to the CAPABILITY
  // command: it lacks SPECIAL-USE and UTF8=ACCEPT. Those two flags are therefore set only if the
  // list asked for after the login is used.
  const std::string ok_script = R"([{"send": "* OK Gimap ready"}, {"expect": "\\S+ AUTHENTICATE XOAUTH2"},
      {"send": "+ "}, {"expect_exact": ")" + response + R"("}, {"send": "* CAPABILITY IMAP4rev1 X-GM-EXT-1"},
      {"send": "{tag} OK u@gmail.com authenticated (Success\u0029"}, {"expect": "\\S+ CAPABILITY"},
      {"send": "* CAPABILITY IMAP4rev1 UNSELECT IDLE NAMESPACE QUOTA ID XLIST CHILDREN X-GM-EXT-1 UIDPLUS COMPRESS=DEFLATE ENABLE MOVE CONDSTORE ESEARCH UTF8=ACCEPT LIST-EXTENDED LIST-STATUS LITERAL- SPECIAL-USE APPENDLIMIT=35651584"},
      {"send": "{tag} OK Success"}])";
  // After the first response the server sends a second challenge instead of a result. The client
  // has to answer that too before the tagged NO comes; if it stayed silent, both sides would wait.
  const std::string refuse_script = R"([{"send": "* OK Gimap ready"}, {"expect": "\\S+ AUTHENTICATE XOAUTH2"},
      {"send": "+ "}, {"expect_exact": ")" + response + R"("}, {"send": "+ eyJzdGF0dXMiOiI0MDAifQ=="},
      {"expect_exact": ")" + response + R"("}, {"send": "{tag} NO [AUTHENTICATIONFAILED] Invalid credentials (Failure\u0029"}])";
  // Ten challenges and no tagged result: the client must stop by its own count, or a server could
  // keep a login going without end.
  const std::string endless_script = R"([{"send": "* OK"}, {"expect": "\\S+ AUTHENTICATE XOAUTH2"},
      {"send": "+ "}, {"expect": ".*"}, {"send": "+ "}, {"expect": ".*"}, {"send": "+ "}, {"expect": ".*"},
      {"send": "+ "}, {"expect": ".*"}, {"send": "+ "}, {"expect": ".*"}, {"send": "+ "}, {"expect": ".*"},
      {"send": "+ "}, {"expect": ".*"}, {"send": "+ "}, {"expect": ".*"}, {"send": "+ "}, {"expect": ".*"},
      {"send": "+ "}, {"expect": ".*"}])";
  const LoginSecret token{LoginKind::OAuthToken, "u@gmail.com", "tok"};
  peers::AsyncRunner run;

  auto ok = peers::ScriptedImap::start(ok_script);
  ASSERT_TRUE(ok) << ok.error();
  auto s = open(run, {"localhost", (*ok)->port()}, token);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->caps.gmail_ext);
  EXPECT_TRUE(s->caps.special_use);
  EXPECT_TRUE(s->caps.utf8_accept);

  auto refuse = peers::ScriptedImap::start(refuse_script);
  ASSERT_TRUE(refuse) << refuse.error();
  s = open(run, {"localhost", (*refuse)->port()}, token);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "imap_auth_failed:no response: [AUTHENTICATIONFAILED] Invalid credentials (Failure)");
  const auto lines = (*refuse)->received();
  // The three lines are the AUTHENTICATE command and the two responses. The response is a line of
  // its own, sent after the challenge and not along with the command.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], response);
  EXPECT_EQ(lines[2], response);

  auto endless = peers::ScriptedImap::start(endless_script);
  ASSERT_TRUE(endless) << endless.error();
  s = open(run, {"localhost", (*endless)->port()}, token);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "imap_auth_failed:parse: too many continuation requests");
}

TEST(ImapSessionScripted, eight_bit_password_goes_as_a_literal) {
  // The password has 5 characters but 6 bytes, hence {6}, while the plain user name stays quoted.
  // No capabilities are known before the login, so the literal is a synchronising one: the client
  // waits for the "+" line before it sends the bytes. CAPABILITY is then answered without a list,
  // which still opens the session.
  auto server = peers::ScriptedImap::start(R"([{"send": "* OK hi"}, {"expect": "\\S+ LOGIN \"u@x\" \\{6\\}"},
      {"send": "+ go ahead"}, {"expect_exact": "pässw"}, {"send": "{tag} OK"}, {"expect": "\\S+ CAPABILITY"},
      {"send": "{tag} OK"}])");
  ASSERT_TRUE(server) << server.error();
  peers::AsyncRunner run;
  auto s = open(run, {"localhost", (*server)->port()}, password("u@x", "pässw"));
  ASSERT_TRUE(s) << s.error() << " after " << testing::PrintToString((*server)->received());
}

TEST(ImapSessionScripted, later_commands_report_errors_and_bounds) {
  // Each step ends in a comma, so the 150 of them can be spliced in front of the steps that finish
  // the first NOOP.
  std::string flood;
  for (int i = 1; i <= 150; ++i) flood += R"({"send": "* )" + std::to_string(i) + R"( EXISTS"},)";
  // Steps are in the order of the commands below: NOOP, two SELECTs, a FETCH, NOOP. The raw string
  // has the delimiter J because the filler's tail holds a parenthesis followed by a quote.
  auto server = peers::ScriptedImap::start("[" + logged_in("IMAP4rev1 LITERAL+") + R"(,
      {"expect": "\\S+ NOOP"}, )" + flood + R"J( {"send": ""}, {"send": "{tag} OK"},
      {"expect": "\\S+ SELECT \"Full\""}, {"send": "{tag} NO Mailbox is full"},
      {"expect": "\\S+ SELECT \\{5\\+\\}"}, {"expect_exact": "Füll"}, {"send": "{tag} OK [UIDVALIDITY 7] hi"},
      {"expect": "\\S+ UID FETCH 1 BODY.PEEK\\[\\]"},
      {"filler": {"head": "* 1 FETCH (UID 1 BODY[] {2097152}\r\n", "size": 2097152, "tail": ")"}},
      {"send": "{tag} OK done"}, {"expect": "\\S+ NOOP"}, {"send": "{tag} OK"}])J");
  ASSERT_TRUE(server) << server.error();
  peers::AsyncRunner run;
  SessionOptions o = quick();
  // The limit is 1 MiB, 1048576 bytes; the scripted literal of 2097152 bytes is twice that.
  o.frame.max_literal = 1 << 20;
  auto s = open(run, {"localhost", (*server)->port()}, password("u@x", "pw"), o);
  ASSERT_TRUE(s) << s.error();
  // Unsolicited responses are kept up to the bound; the rest are dropped and
  // the command still completes.
  ASSERT_TRUE(run(SessionWire::client(*s)->run(imap::Command("NOOP"))));
  ASSERT_EQ(SessionWire::client(*s)->unsolicited().size(), 100u);
  // The earliest responses are the ones kept: 1 to 100 of the 150, with 101 to 150 dropped.
  EXPECT_EQ(*SessionWire::client(*s)->unsolicited().front().number, 1u);
  EXPECT_EQ(*SessionWire::client(*s)->unsolicited().back().number, 100u);
  imap::Command select("SELECT");
  select.astring("Full");
  auto r = run(SessionWire::client(*s)->run(select));
  ASSERT_FALSE(r);
  EXPECT_EQ(imap_error_text(r.error()), "imap:no response: Mailbox is full");
  // The same refusal has two forms: the text above names the kind of answer, while this one marks
  // it with kind 1 and leaves only the server's words after the prefix.
  const ImapCommandError refused = imap_command_error(r.error());
  EXPECT_EQ(refused.kind, 1);
  EXPECT_EQ(refused.text, "imap:Mailbox is full");

  // With LITERAL+ announced, 8-bit names go as non-synchronising literals.
  imap::Command utf8("SELECT");
  // "Füll" is 4 characters and 5 bytes, hence {5+} in the script, which sends no "+" line before
  // it expects the bytes.
  utf8.astring("Füll");
  auto sent = run(SessionWire::client(*s)->run(utf8));
  ASSERT_TRUE(sent) << sent.error().description();
  // The number is read from the bracketed code in the tagged OK line.
  EXPECT_EQ(imap::code_number(sent->completion, "UIDVALIDITY"), 7u);

  // A literal over the bound is read past unheld: the command that needed it fails with the
  // reason, and the session stays in step.
  r = run(SessionWire::client(*s)->run(imap::Command("UID FETCH 1 BODY.PEEK[]"), imap::keep_names({"FETCH"})));
  ASSERT_FALSE(r);
  EXPECT_EQ(imap_error_text(r.error()),
            "imap:parse: FETCH answer could not be read: literal of 2097152 bytes is above the limit of 1048576 bytes");
  // The server answered OK and the client could not use the data, so this is no refusal and the
  // kind is 0.
  EXPECT_EQ(imap_command_error(r.error()).kind, 0);
  EXPECT_TRUE(run(SessionWire::client(*s)->run(imap::Command("NOOP"))));
}

}  // namespace
}  // namespace tevra

namespace tevra {
namespace {

// Connecting (TLS handshake and greeting) is bounded by the connect limit, not by the much shorter
// read limit of a running session: a slow start on a busy server is not a failure.
TEST(ImapSessionScripted, a_slow_greeting_waits_under_the_connect_limit_not_the_read_limit) {
  // The 2 s wait before the greeting is four times the read limit below and a tenth of the connect
  // limit, so the session opens only if the longer limit applies.
  auto server = peers::ScriptedImap::start(R"([{"sleep": 2}, )" + logged_in("IMAP4rev1") + "]");
  ASSERT_TRUE(server) << server.error();
  peers::AsyncRunner run;
  SessionOptions o = quick();
  o.connect_timeout = 20s;
  o.read_timeout = 500ms;
  auto s = open(run, {"localhost", (*server)->port()}, password("u@x", "pw"), o);
  EXPECT_TRUE(s) << s.error();
}

// The greeting is an answer like any other: it is waited for up to the read limit when that is the
// longer one, and a silent server fails it there, not at the set-up limit.
TEST(ImapSessionScripted, the_greeting_waits_up_to_the_read_limit) {
  struct Row {
    const char* what;
    std::string script;
    std::string error;  // empty: the session opens
  };
  const Row rows[] = {
      {"a greeting after 3 s", R"([{"sleep": 3}, )" + logged_in("IMAP4rev1") + "]", ""},
      {"no greeting", R"([{"sleep": 30}])", "imap_greeting_failed:timed out"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto server = peers::ScriptedImap::start(row.script);
    ASSERT_TRUE(server) << server.error();
    peers::AsyncRunner run;
    SessionOptions o = quick();
    o.connect_timeout = 1s;
    // The connect limit is 1 s in both rows. A greeting after 3 s passes only under the 30 s read
    // limit; the silent server must be given up at 5 s, long before its 30 s sleep ends.
    o.read_timeout = row.error.empty() ? 30s : 5s;
    const auto started = std::chrono::steady_clock::now();
    auto s = open(run, {"localhost", (*server)->port()}, password("u@x", "pw"), o);
    if (row.error.empty()) {
      EXPECT_TRUE(s) << s.error();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), row.error);
    // Either limit would give the same error text, so the time elapsed tells which of them ended
    // the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5s) << "the greeting was given up before the read limit";
  }
}

TEST(ImapSessionScripted, a_server_that_stops_reading_ends_the_write_at_the_limit) {
  // After the login the server reads nothing for 20 s. LITERAL+ is announced so that the client
  // may send the message without waiting for a "+" line, which puts the stall on the write.
  auto server = peers::ScriptedImap::start("[" + logged_in("IMAP4rev1 LITERAL+") + R"(, {"sleep": 20}])");
  ASSERT_TRUE(server) << server.error();
  peers::AsyncRunner run;
  SessionOptions o = quick();
  o.write_timeout = 500ms;
  auto s = open(run, {"localhost", (*server)->port()}, password("u@x", "pw"), o);
  ASSERT_TRUE(s) << s.error();
  imap::Command append("APPEND");
  append.astring("Sent").literal(std::string(64u << 20, 'x'));  // far more than the socket buffers hold
  const auto started = std::chrono::steady_clock::now();
  auto r = run(SessionWire::client(*s)->run(append));
  ASSERT_FALSE(r);
  EXPECT_EQ(imap_error_text(r.error()), "imap:io: timed out");
  // Half of the server's sleep, so the command must have ended by the client's limit and not
  // because the server moved on.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
}  // namespace tevra
