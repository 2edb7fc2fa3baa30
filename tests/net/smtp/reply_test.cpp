// Reply reading, EHLO keywords and dot-stuffing: the parts of the SMTP client a server's
// oddities reach first.
#include <gtest/gtest.h>

#include "mail/send/smtp_send.h"
#include "net/smtp/reply.h"

namespace tevra::smtp {
namespace {

struct Fed {
  bool complete = false;
  std::string error;
  Reply reply;
};

// Stops at the first line that completes the reply or sets an error, so any later lines are not
// fed. take() runs only after completion; otherwise reply keeps its defaults, which is why the
// table checks code and text for complete cases only.
Fed feed_all(const std::vector<std::string>& lines) {
  ReplyReader r;
  Fed out;
  for (const auto& l : lines) {
    out.complete = r.feed(l, out.error);
    if (out.complete || !out.error.empty()) break;
  }
  if (out.complete) out.reply = r.take();
  return out;
}

TEST(SmtpReply, ReadingTable) {
  struct Case {
    std::vector<std::string> lines;
    bool complete;
    int code;
    std::string text;
    bool error;
  };
  // A hyphen after the code means more lines follow; a space, or the bare code, ends the reply.
  // The three 250 lines give one reply whose texts are joined by single spaces. A lone "250-first"
  // is unfinished, which is neither complete nor an error.
  const std::vector<Case> cases = {
      {{"220 mx.example ESMTP"}, true, 220, "mx.example ESMTP", false},
      {{"250-mx", "250-PIPELINING", "250 SIZE 100"}, true, 250, "mx PIPELINING SIZE 100", false},
      {{"550"}, true, 550, "", false},
      {{"250-first"}, false, 0, "", false},
      {{"250-first", "251 other code"}, false, 0, "", true},
      {{"hello"}, false, 0, "", true},
      {{"25"}, false, 0, "", true},
      {{"250x"}, false, 0, "", true},
      {{"650 no such class"}, false, 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.back());
    const auto got = feed_all(c.lines);
    EXPECT_EQ(got.complete, c.complete);
    EXPECT_EQ(!got.error.empty(), c.error) << got.error;
    if (c.complete) {
      EXPECT_EQ(got.reply.code, c.code);
      EXPECT_EQ(got.reply.text(), c.text);
    }
  }
}

TEST(SmtpReply, EhloKeywordsAndMechanisms) {
  // Mixed case and both AUTH spellings, with a space and with an equals sign, are deliberate:
  // names must match in upper case, and mechanisms from both lines must end up in one list in
  // order of arrival.
  Reply r{250, {"mx.example greets you", "starttls", "AUTH LOGIN plain", "AUTH=XOAUTH2", "8BITMIME", "SIZE 1000"}};
  const auto ext = parse_ehlo(r);
  EXPECT_TRUE(ext.has("STARTTLS"));
  EXPECT_TRUE(ext.has("8BITMIME"));
  EXPECT_FALSE(ext.has("SMTPUTF8"));
  EXPECT_FALSE(ext.has("MX.EXAMPLE"));  // the greeting line is not a keyword
  EXPECT_EQ(ext.auth, (std::vector<std::string>{"LOGIN", "PLAIN", "XOAUTH2"}));
}

TEST(SmtpReply, DotStuffingTable) {
  // A dot that starts a line is doubled, a missing final line break is added, then the lone dot
  // closes the data. So "..y" on its own line becomes "...y", while empty input gets the closing
  // line without a blank one before it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\r\n", "a\r\n.\r\n"},
      {".a\r\nb\r\n.\r\n", "..a\r\nb\r\n..\r\n.\r\n"},
      {"no final break", "no final break\r\n.\r\n"},
      {"x\r\n..y", "x\r\n...y\r\n.\r\n"},
      {"", ".\r\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(dot_stuff(in), want) << in;
}

TEST(SmtpReply, ErrorTextsAndClasses) {
  using K = SmtpError::Kind;
  using send::SendFailureKind;
  struct Case {
    SmtpError error;
    bool after_data;
    SendFailureKind kind;
    std::string text;
  };
  // The same network error is transient before the data and unknown after it, because the server
  // may already have accepted the message and a resend could deliver it twice. A 4xx or 5xx reply
  // is a definite answer and keeps its class even with after_data set.
  const std::vector<Case> cases = {
      {{K::permanent_reply, 535, "5.7.8 bad"}, false, SendFailureKind::permanent, "permanent error (535): 5.7.8 bad"},
      {{K::permanent_reply, 554, "no"}, true, SendFailureKind::permanent, "permanent error (554): no"},
      {{K::transient_reply, 451, "later"}, true, SendFailureKind::transient, "transient error (451): later"},
      {{K::network, 0, "timed out"}, false, SendFailureKind::transient, "network error: timed out"},
      {{K::network, 0, "timed out"}, true, SendFailureKind::unknown, "network error: timed out"},
      {{K::shutdown, 0, ""}, true, SendFailureKind::unknown, "transport has been shut down"},
      {{K::tls, 0, "bad cert"}, false, SendFailureKind::transient, "tls error: bad cert"},
      {{K::response, 0, "Expecting a challenge"}, false, SendFailureKind::transient, "response error: Expecting a challenge"},
      {{K::connection, 0, "could not resolve to any address"}, false, SendFailureKind::transient,
       "Connection error: could not resolve to any address"},
  };
  for (const auto& c : cases) {
    const auto f = send::classify_smtp_error(c.error, c.after_data);
    EXPECT_EQ(f.kind, c.kind) << c.text;
    EXPECT_EQ(f.text, c.text);
  }
}

}  // namespace
}  // namespace tevra::smtp
