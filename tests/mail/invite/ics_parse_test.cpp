/*
 * Turns calendar text into an Invite and checks what was read, from unfolding lines and splitting
 * heads from values to the verdict on whether the event can be answered. Further tests cover the
 * address and text helpers and the conversion of calendar times to epoch milliseconds. Most
 * answerability cases append one line to a shared base event; a later property replaces an earlier
 * one of the same name, so each such case changes a single thing.
 */
#include "mail/invite/ics_parse.h"

#include <gtest/gtest.h>

#include <string>

#include "mail/invite/ics_time.h"

namespace tevra {
namespace {

// The method argument is a whole line with its own line end, or empty for none. Event lines are
// joined without separators, so each must end in CRLF too.
std::string ics(const std::string& method, const std::string& event_lines) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + method + "BEGIN:VEVENT\r\n" + event_lines + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Answerable as it stands once METHOD:REQUEST is around it.
const std::string kBase =
    "UID:abc-123\r\n"
    "DTSTART:20260310T090000Z\r\n"
    "DTEND:20260310T100000Z\r\n"
    "SUMMARY:Planning\r\n"
    "ORGANIZER;CN=Boss:mailto:boss@example.com\r\n"
    "ATTENDEE;CN=Me;PARTSTAT=accepted:mailto:me@example.org\r\n";

TEST(ParseInvite, RequestIsAnswerable) {
  // Method and status come out in upper case, a plus sign is allowed in the sequence, and the
  // escaped comma loses its backslash.
  auto inv = parse_invite(ics("METHOD:request\r\n", kBase + "SEQUENCE:+3\r\nLOCATION:Room\\, 2\r\n"));
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->method, "REQUEST");
  EXPECT_EQ(inv->uid, "abc-123");
  EXPECT_EQ(inv->summary, "Planning");
  EXPECT_EQ(inv->location, "Room, 2");
  EXPECT_EQ(inv->sequence, 3);
  ASSERT_TRUE(inv->organizer);
  EXPECT_EQ(inv->organizer->email, "boss@example.com");
  EXPECT_EQ(inv->organizer->name, "Boss");
  ASSERT_EQ(inv->attendees.size(), 1u);
  EXPECT_EQ(inv->attendees[0].partstat, "ACCEPTED");
  EXPECT_FALSE(inv->all_day);
  EXPECT_TRUE(inv->rsvpable);
}

struct Case {
  const char* name;
  std::string text;
  bool rsvpable;
  bool cancelled;
};

// A defect changes the verdict, not the parsing: every row still yields an Invite. Answering needs
// a REQUEST method anywhere in the text, a non-blank UID without control characters, an organizer
// with a lower-case mailto: prefix, and usable dates. A row can be unanswerable without being
// cancelled, as PUBLISH is.
TEST(ParseInvite, AnswerableTable) {
  const Case cases[] = {
      {"METHOD:CANCEL", ics("METHOD:CANCEL\r\n", kBase), false, true},
      {"STATUS:CANCELLED inside", ics("METHOD:REQUEST\r\n", kBase + "STATUS:cancelled\r\n"), false, true},
      {"PUBLISH", ics("METHOD:PUBLISH\r\n", kBase), false, false},
      {"no METHOD", ics("", kBase), false, false},
      {"METHOD after the event counts", ics("", kBase) + "METHOD:REQUEST\r\n", true, false},
      {"organizer with Mailto: prefix", ics("METHOD:REQUEST\r\n", kBase + "ORGANIZER:Mailto:boss@example.com\r\n"),
       false, false},
      {"UID with a tab", ics("METHOD:REQUEST\r\n", kBase + "UID:ab\tc\r\n"), false, false},
      {"empty UID", ics("METHOD:REQUEST\r\n", kBase + "UID: \r\n"), false, false},
      {"TZID with a colon", ics("METHOD:REQUEST\r\n", kBase + "DTSTART;TZID=\"Zone:A\":20260310T090000\r\n"), false,
       false},
      {"TZID of another zone stays answerable",
       ics("METHOD:REQUEST\r\n", kBase + "DTSTART;TZID=Europe/Berlin:20260310T090000\r\n"), true, false},
      {"DTEND that is not a date-time", ics("METHOD:REQUEST\r\n", kBase + "DTEND:tomorrow\r\n"), false, false},
      {"no DTSTART", ics("METHOD:REQUEST\r\n",
                         "UID:u\r\nORGANIZER:mailto:boss@example.com\r\n"), false, false},
  };
  for (const auto& c : cases) {
    auto inv = parse_invite(c.text);
    ASSERT_TRUE(inv) << c.name;
    EXPECT_EQ(inv->rsvpable, c.rsvpable) << c.name;
    EXPECT_EQ(inv->cancelled, c.cancelled) << c.name;
  }
}

TEST(ParseInvite, LinesFoldingQuotesAndNesting) {
  // LF and CRLF line ends are mixed on purpose, and a blank line stands in the middle of a folded
  // summary.
  const std::string text =
      "BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VEVENT\r\n"
      "SUMMARY:Quarterly re\r\n"
      "\r\n"
      " view\tdone\n"
      "\tX\n"
      "DESCRIPTION:Event text\n"
      "ATTENDEE;CN=\"Doe; Jane\";PARTSTAT=TENTATIVE:mailto:jane@example.com\n"
      "ATTENDEE;CN=\"A:B\":mailto:ab@example.com\n"
      "ATTENDEE:mailto:not an address\n"
      "BEGIN:VALARM\nDESCRIPTION:Reminder\nEND:VALARM\n"
      "SEQUENCE:x1\n"
      "DTSTART;VALUE=DATE:20260310\n"
      // A nested VEVENT's END closes the event: what follows is not read.
      "BEGIN:VEVENT\nSUMMARY:second\nEND:VEVENT\n"
      "LOCATION:after\n"
      "END:VEVENT\nEND:VCALENDAR\n";
  auto inv = parse_invite(text);
  ASSERT_TRUE(inv);
  // Each continuation loses just its first blank or tab, so the tab inside the second line stays
  // while the one before X goes.
  EXPECT_EQ(inv->summary, "Quarterly review\tdoneX");
  // The alarm has a DESCRIPTION of its own, which must not replace the event's.
  EXPECT_EQ(inv->description, "Event text");
  // Three attendee lines, but the one without a valid address is dropped.
  ASSERT_EQ(inv->attendees.size(), 2u);
  EXPECT_EQ(inv->attendees[0].name, "Doe");  // the head splits at ";" even inside quotes
  // Unlike a semicolon, a colon inside quotes doesn't end the head.
  EXPECT_EQ(inv->attendees[1].name, "A:B");
  EXPECT_EQ(inv->attendees[1].email, "ab@example.com");
  // An unreadable sequence counts as 0 and doesn't spoil the event.
  EXPECT_EQ(inv->sequence, 0);
  EXPECT_TRUE(inv->all_day);
  EXPECT_FALSE(inv->location);
}

TEST(ParseInvite, NoEventIsNoInvitation) {
  EXPECT_FALSE(parse_invite("BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nEND:VTODO\r\nEND:VCALENDAR\r\n"));
  EXPECT_FALSE(parse_invite(""));
  EXPECT_FALSE(parse_invite("\xff\xfe garbage without colons"));
}

TEST(IcsHelpers, AddressesAndEscapes) {
  EXPECT_TRUE(is_valid_address("a.b+c@x-y.example"));
  EXPECT_TRUE(is_valid_address("user@localhost"));
  EXPECT_FALSE(is_valid_address("a..b@x.org"));
  EXPECT_FALSE(is_valid_address("a@x..org"));
  EXPECT_FALSE(is_valid_address("\xc3\xa9@x.org"));
  // 65 characters before the @, one more than the 64 allowed.
  EXPECT_FALSE(is_valid_address(std::string(65, 'a') + "@x.org"));
  EXPECT_FALSE(is_valid_address("nobody"));
  EXPECT_EQ(ics_unescape_text("a\\nb\\Nc\\,d\\;e\\\\f"), "a\nb\nc,d;e\\f");
  // The bytes c2 85 are the control character U+0085 and are removed as a pair, while c3 a9 is a
  // letter and stays. The literal is split because a hex escape would otherwise take in the
  // following c.
  EXPECT_EQ(strip_control_chars("a\tb\x7f\xc2\x85" "c\xc3\xa9"), "abc\xc3\xa9");
  EXPECT_TRUE(is_ics_datetime("20260310T090000Z"));
  EXPECT_FALSE(is_ics_datetime("20260310T090000ZZ"));
  EXPECT_FALSE(is_ics_datetime("2026-03-10"));
}

TEST(ParseIcsTime, ZonesGapsAndOverlaps) {
  const std::filesystem::path zi = "/usr/share/zoneinfo";
  if (!std::filesystem::exists(zi / "Europe/Berlin")) GTEST_SKIP() << "no zone database";
  const auto utc = zi / "Etc/UTC";
  const auto berlin = zi / "Europe/Berlin";
  struct TimeCase {
    const char* text;
    std::optional<std::string_view> tzid;
    std::filesystem::path local;
    std::optional<std::int64_t> want;
  };
  // 10:00 in Berlin in March is 09:00 UTC, hence 1773133200000. A bare date means local midnight,
  // which is 23:00 UTC the day before, 1773097200000. Of the two moments called 02:30 on 25
  // October, the earlier is 00:30 UTC.
  const TimeCase cases[] = {
      {"20260310T090000Z", std::nullopt, berlin, 1773133200000},
      {" 20260310T090000Z ", "Europe/Berlin", berlin, 1773133200000},  // Z wins over TZID
      {"20260310Z", std::nullopt, utc, std::nullopt},
      {"20260310T090000", std::nullopt, utc, 1773133200000},
      {"20260310T100000", "Europe/Berlin", utc, 1773133200000},      // named zone honoured
      {"20260310T100000", "Not/AZone", berlin, 1773133200000},       // unknown: the computer's zone
      {"20260310T100000", "../../etc/passwd", berlin, 1773133200000},
      {"20260310", std::nullopt, berlin, 1773097200000},
      {"20260329T023000", "Europe/Berlin", utc, std::nullopt},        // skipped by the spring change
      {"20261025T023000", "Europe/Berlin", utc, 1792888200000},       // repeated: the earlier (CEST)
      {"20260230T090000", std::nullopt, utc, std::nullopt},
      {"2026031T090000", std::nullopt, utc, std::nullopt},
      {"", std::nullopt, utc, std::nullopt},
  };
  for (const auto& c : cases) {
    // The zone directory and the local zone are passed in, so the results don't depend on the
    // computer's own zone setting.
    EXPECT_EQ(parse_ics_time_in(c.text, c.tzid, zi, c.local), c.want) << c.text << " " << c.tzid.value_or("-");
  }
}

}  // namespace
}  // namespace tevra
