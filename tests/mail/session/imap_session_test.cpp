/*
 * Checks, without a server, the texts made from an IMAP error and the encoded XOAUTH2 login
 * response. Each error goes through both the plain description and the command form, which adds a
 * kind.
 */
#include <gtest/gtest.h>

#include "mail/session/imap_session.h"

namespace tevra {
namespace {

using imap::ImapError;
using Kind = ImapError::Kind;

TEST(ImapErrorTexts, descriptions_and_command_errors) {
  struct Case {
    ImapError error;
    const char* text;         // imap_error_text
    int kind;                 // imap_command_error
    const char* command_text;
  };
  // Kind 1 marks an answer the server gave, NO or BAD, and its command text drops the "no
  // response: " or "bad response: " part; other kinds give 0 and the same text twice. An append
  // error has a fixed text, so "[OVERQUOTA] no" appears in neither form.
  const Case cases[] = {
      {{Kind::io, "timed out"}, "imap:io: timed out", 0, "imap:io: timed out"},
      {{Kind::no, "Mailbox is full"}, "imap:no response: Mailbox is full", 1, "imap:Mailbox is full"},
      {{Kind::bad, "[CLIENTBUG] Bad syntax"}, "imap:bad response: [CLIENTBUG] Bad syntax", 1,
       "imap:[CLIENTBUG] Bad syntax"},
      {{Kind::connection_lost, ""}, "imap:connection lost", 0, "imap:connection lost"},
      {{Kind::parse, "unterminated list"}, "imap:parse: unterminated list", 0, "imap:parse: unterminated list"},
      {{Kind::validate, "line break"}, "imap:validate: line break", 0, "imap:validate: line break"},
      {{Kind::append, "[OVERQUOTA] no"}, "imap:could not append mail to mailbox", 0,
       "imap:could not append mail to mailbox"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(imap_error_text(c.error), c.text);
    const ImapCommandError e = imap_command_error(c.error);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.text, c.command_text);
  }
}

TEST(ImapSession, xoauth2_initial_response) {
  // base64("user=someuser@example.com\x01" "auth=Bearer ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg\x01\x01")
  EXPECT_EQ(xoauth2_response("someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"),
            "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
}

}  // namespace
}  // namespace tevra
