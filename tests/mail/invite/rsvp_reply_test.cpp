/*
 * Builds the answer to an invitation: the calendar reply text, the check that an invitation may be
 * answered, and the mail draft that carries the reply. The tests start from one answerable
 * invitation and change single fields. The reply is compared as a whole, byte for byte, while
 * separate tests look at date lines, folding, escaping and the cleaning of header fields.
 */
#include "mail/invite/rsvp_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace tevra {
namespace {

Invite base_invite() {
  Invite inv;
  inv.method = "REQUEST";
  inv.uid = "uid-1";
  // Holds each character that needs escaping in a text value: comma, semicolon, backslash and
  // newline.
  inv.summary = "Plan, review; \\ next\nstep";
  inv.dtstart = "20260310T090000Z";
  inv.dtend = "20260310T100000Z";
  inv.organizer = InviteParty{"boss@example.com", "Boss, Big \"B\"", std::nullopt};
  inv.sequence = 2;
  inv.rsvpable = true;
  return inv;
}

// Joins folded lines again by dropping each CRLF and the one space after it.
std::string unfold(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\r\n ") == 0) {
      // Two here and one from the loop step skip the three characters.
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// The milliseconds are dropped from the stamp and the address is trimmed. In the organizer's name
// the inner quotes are removed, and its comma makes the whole name quoted.
TEST(RsvpReply, WholeReplyText) {
  // 2026-03-10T08:00:00.123Z
  const auto reply = build_rsvp_reply(base_invite(), RsvpAnswer::Maybe, "  me@example.org ", 1773129600123);
  EXPECT_EQ(reply,
            "BEGIN:VCALENDAR\r\nPRODID:-//Tevra//Mail//EN\r\nVERSION:2.0\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\n"
            "UID:uid-1\r\nSEQUENCE:2\r\nDTSTAMP:20260310T080000Z\r\nDTSTART:20260310T090000Z\r\n"
            "DTEND:20260310T100000Z\r\nSUMMARY:Plan\\, review\\; \\\\ next\\nstep\r\n"
            "ORGANIZER;CN=\"Boss, Big B\":mailto:boss@example.com\r\n"
            "ATTENDEE;PARTSTAT=TENTATIVE:mailto:me@example.org\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

TEST(RsvpReply, DateLines) {
  auto inv = base_invite();
  inv.all_day = true;
  inv.dtstart = "20260310";
  EXPECT_EQ(ics_date_line(inv, "DTSTART", "20260310"), "DTSTART;VALUE=DATE:20260310");
  inv.all_day = false;
  inv.tzid = "Europe/Berlin";
  EXPECT_EQ(ics_date_line(inv, "DTEND", "20260310T100000"), "DTEND;TZID=Europe/Berlin:20260310T100000");
  inv.tzid = "A,B";
  // The comma forces quotes around the zone name; the value itself is copied as given.
  EXPECT_EQ(ics_date_line(inv, "DTSTART", "x"), "DTSTART;TZID=\"A,B\":x");
}

TEST(RsvpReply, FoldingKeepsCharactersWhole) {
  auto inv = base_invite();
  inv.summary.clear();
  for (int i = 0; i < 60; ++i) inv.summary += "\xc3\xa9x";  // two-byte letters across every fold point
  const auto reply = build_rsvp_reply(inv, RsvpAnswer::Accept, "me@example.org", 0);
  std::size_t start = 0;
  while (start < reply.size()) {
    const auto end = reply.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    // The limit is in bytes without the CRLF, and a continuation's leading space counts towards
    // it.
    EXPECT_LE(end - start, 75u);
    start = end + 2;
  }
  EXPECT_NE(unfold(reply).find("SUMMARY:" + inv.summary + "\r\n"), std::string::npos);
  EXPECT_EQ(reply.find("\r\n \x80"), std::string::npos);
  // The second byte of the letter at the start of a continuation would mean that the fold had cut
  // it in two.
  EXPECT_EQ(reply.find("\r\n \xa9"), std::string::npos);
}

TEST(RsvpReply, EscapesAndParams) {
  // CRLF and a lone CR each become a single escaped newline, and the control character is dropped.
  EXPECT_EQ(ics_escape_text("a\r\nb\rc\x01;,\\"), "a\\nb\\nc\\;\\,\\\\");
  EXPECT_EQ(ics_param_value("Plain Name"), "Plain Name");
  EXPECT_EQ(ics_param_value("a\"b:c"), "\"ab:c\"");
}

TEST(RsvpReply, SafetyChecks) {
  struct Case {
    const char* name;
    void (*change)(Invite&);
    std::string address;
    bool ok;
  };
  // The rows with a bad field leave rsvpable true, so the check has to look at the fields again
  // and can't rely on the flag alone.
  const Case cases[] = {
      {"answerable", [](Invite&) {}, "me@example.org", true},
      {"trimmed account address", [](Invite&) {}, " me@example.org\t", true},
      {"not rsvpable", [](Invite& i) { i.rsvpable = false; }, "me@example.org", false},
      {"dtend not a date-time", [](Invite& i) { i.dtend = "2026-03-10"; }, "me@example.org", false},
      {"tzid with a control", [](Invite& i) { i.tzid = "Europe/\x01"; }, "me@example.org", false},
      {"uid with a control", [](Invite& i) { i.uid = "a\x7f"; }, "me@example.org", false},
      {"bad account address", [](Invite&) {}, "me at example", false},
      {"no organizer", [](Invite& i) { i.organizer.reset(); }, "me@example.org", false},
  };
  for (const auto& c : cases) {
    auto inv = base_invite();
    c.change(inv);
    const auto r = check_rsvp_safe(inv, c.address);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), "invite_not_rsvpable");
    }
  }
}

TEST(RsvpDraft, FieldsAndHeaderSafety) {
  auto inv = base_invite();
  // With its line break removed, the text stays within one subject line and can't begin a header
  // of its own. The message id gets the same treatment.
  inv.summary = "Launch\r\nBcc: victim@example.net";
  const auto doc =
      build_rsvp_draft(inv, RsvpAnswer::Decline, " me@example.org", std::string("<id@x>\r\nX-Evil: 1"), "REPLY");
  // The draft keeps the account address untrimmed, unlike the reply text.
  EXPECT_EQ(doc.from_addr, " me@example.org");
  EXPECT_EQ(doc.to, std::vector<std::string>{"boss@example.com"});
  EXPECT_EQ(doc.subject, "Declined: LaunchBcc: victim@example.net");
  EXPECT_EQ(doc.text, " me@example.org has declined this invitation.");
  EXPECT_EQ(doc.in_reply_to, "<id@x>X-Evil: 1");
  EXPECT_EQ(doc.calendar_reply, "REPLY");
  EXPECT_TRUE(doc.cc.empty() && doc.bcc.empty() && doc.references.empty() && doc.attachments.empty());
  EXPECT_FALSE(doc.html);
  EXPECT_FALSE(doc.from_name);

  inv.summary.clear();
  EXPECT_EQ(build_rsvp_draft(inv, RsvpAnswer::Accept, "me@example.org", std::nullopt, "").subject, "Accepted: ");
  // Without a message id the field stays unset and is not an empty string.
  EXPECT_FALSE(build_rsvp_draft(inv, RsvpAnswer::Accept, "me@example.org", std::nullopt, "").in_reply_to);
}

}  // namespace
}  // namespace tevra
