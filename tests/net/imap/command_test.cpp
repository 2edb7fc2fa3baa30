/*
 * Checks how IMAP commands are built from chained arguments and split into segments, each a piece
 * of text with an optional literal after it. Bad input is recorded in the command and read back
 * through `error()`.
 */
#include <gtest/gtest.h>

#include "net/imap/command.h"

namespace tevra::imap {
namespace {

// Renders a command as it goes on the wire, literals shown as {n} + data.
std::string wire(const Command& c) {
  if (c.error()) return "!" + *c.error();
  std::string out;
  for (const auto& s : c.segments()) {
    out += s.text;
    // The count is in bytes, not characters: "pässw" has five letters but gives {6}.
    if (s.literal) out += "{" + std::to_string(s.literal->size()) + "}" + *s.literal;
  }
  return out;
}

TEST(ImapCommand, arguments_are_quoted_or_sent_as_literals) {
  struct Case {
    Command command;
    const char* wire;
  };
  // Text outside ASCII moves from quotes to a literal. A line break would end the command early,
  // so arguments refuse it; a literal may hold one, but no NUL.
  const Case cases[] = {
      {Command("LOGIN").astring("u@x").astring("p\"a\\ss"), "LOGIN \"u@x\" \"p\\\"a\\\\ss\""},
      {Command("SELECT").astring(""), "SELECT \"\""},
      {Command("LOGIN").astring("u").astring("pässw").atom("X"), "LOGIN \"u\" {6}pässw X"},
      {Command("APPEND").astring("Sent").atom("(\\Seen)").literal("a\r\nb"), "APPEND \"Sent\" (\\Seen) {4}a\r\nb"},
      {Command("LOGIN").astring("u").astring("a\r\nA2 DELETE INBOX"), "!line break or NUL in a string argument"},
      {Command("LOGIN").astring("u").astring(std::string("a\0b", 3)), "!line break or NUL in a string argument"},
      {Command("UID FETCH").atom("1:*\n"), "!line break or NUL in a command argument"},
      {Command("APPEND").astring("Sent").literal(std::string("x\0", 2)), "!NUL in a literal"},
  };
  for (const Case& c : cases) EXPECT_EQ(wire(c.command), c.wire);
  // The redacted form keeps the literal's size and leaves out its bytes.
  EXPECT_EQ(Command("LOGIN").astring("u").astring("pässw").redacted(), "LOGIN \"u\" {6}");
  EXPECT_EQ(quote_string("a\"b"), "\"a\\\"b\"");
  EXPECT_FALSE(quote_string("é"));
}

}  // namespace
}  // namespace tevra::imap
