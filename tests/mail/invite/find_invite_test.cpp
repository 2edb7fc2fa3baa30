/*
 * Takes an invitation from a stored message to a queued answer. find_invite picks the calendar
 * attachment out of the store and reads its bytes through a fetcher, invite_view_json renders the
 * parsed event, and answer_invite saves a draft and hands its id to an enqueuer. The store is
 * real, while attachment files and the outbox are replaced by lambdas, so a test can make either
 * one fail. The calendar part must be in place before find_invite is called.
 */
#include "mail/invite/find_invite.h"

#include <gtest/gtest.h>

#include <map>

#include "mail/drafts/drafts_table.h"
#include "mail/store/kv.h"
#include "support/mail_fixture.h"
#include "support/temp_dir.h"

namespace tevra {
namespace {

// There is no DTEND, so the view has to supply an end. The second attendee differs from the
// fixture's account address only in letter case and has a lower-case status, so matching it needs
// both to be normalised.
const std::string kInvite =
    "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:u-1\r\nSEQUENCE:4\r\n"
    "DTSTART:20260310T090000Z\r\nSUMMARY:Review\r\nLOCATION:Room 1\r\n"
    "ORGANIZER:mailto:boss@example.com\r\n"
    "ATTENDEE;PARTSTAT=needs-action:mailto:Other@Example.org\r\n"
    "ATTENDEE;PARTSTAT=accepted:mailto:ME@example.org\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// Stands in for the attachment store: attachment id -> file written here.
struct Files {
  test::TempDir dir;
  std::map<std::int64_t, std::filesystem::path> by_id;
  void put(std::int64_t id, const std::string& bytes) {
    // The path depends on the id alone, so a second put for one id writes to the same place; the
    // size test uses this to change a part's content without adding a row.
    by_id[id] = dir.path() / std::to_string(id);
    test::write_file(by_id[id], bytes);
  }
  AttachmentFileFetcher fetcher() {
    // The lambda holds a pointer to this object, so the Files must outlive the fetcher it
    // returned.
    return [this](const std::string&, std::int64_t id) -> Result<std::filesystem::path> {
      if (!by_id.contains(id)) return fail("attachment fetch failed: gone");
      return by_id[id];
    };
  }
};

struct Invites : ::testing::Test {
  Invites() {
    fx.account("acc", "me@example.org");
    box = fx.mailbox("acc", "INBOX", "inbox");
    msg = fx.message({.account = "acc", .thread = "t", .mailboxes = {box}, .ext_id = "m", .message_id = "<inv@x>"});
    message = *load_unsubscribe_headers(fx.store(), "t", "m");
  }
  std::int64_t calendar_part(const std::string& mime, const std::string& bytes) {
    const auto id = fx.attachment(msg, "invite.ics");
    // The helper is given only a file name, so the type is set by a direct update. It is this type
    // that the tests vary.
    fx.exec("UPDATE attachments SET mime = '" + mime + "' WHERE id = " + std::to_string(id));
    files.put(id, bytes);
    return id;
  }
  test::MailFixture fx;
  Files files;
  std::string box;
  std::int64_t msg = 0;
  UnsubscribeHeaders message;
};

TEST_F(Invites, FirstCalendarPartIsReadAndShown) {
  // A part that is no calendar comes first, so the search has to pass over it.
  fx.attachment(msg, "doc.pdf");
  // The type matches whatever its letter case and despite the parameter after the semicolon.
  calendar_part("Text/Calendar; method=REQUEST", kInvite);
  calendar_part("text/calendar", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:second\r\nEND:VEVENT\r\n");
  auto inv = find_invite(fx.store(), files.fetcher(), message);
  // Two layers: the outer result tells a failure from a success, the inner optional tells whether
  // an invitation was found.
  ASSERT_TRUE(inv && *inv) << (inv ? "none" : inv.error());
  // 09:00 UTC is 1773133200000, and without a DTEND the end is one hour later, 1773136800000. Only
  // the second address passed in is an attendee, and its status is shown.
  EXPECT_EQ(json_text(invite_view_json(**inv, {"nobody@x.org", "me@example.org"})),
            R"({"uid":"u-1","method":"REQUEST","summary":"Review","startMs":1773133200000,)"
            R"("endMs":1773136800000,"location":"Room 1","organizer":{"name":"","email":"boss@example.com"},)"
            R"("myStatus":"ACCEPTED","canRsvp":true})");
  // With no addresses of one's own, no attendee can match, so the status is null.
  EXPECT_EQ(invite_view_json(**inv, {})["myStatus"], nullptr);
}

TEST_F(Invites, SizeLimitAndMissingParts) {
  EXPECT_FALSE(*find_invite(fx.store(), files.fetcher(), message));  // no calendar part
  const auto id = calendar_part("text/calendar", "");
  // Trailing spaces bring the file to exactly kMaxInviteBytes, which is still accepted. One byte
  // more makes it count as no invitation, not as an error.
  std::string exact = kInvite + std::string(kMaxInviteBytes - kInvite.size(), ' ');
  files.put(id, exact);
  EXPECT_TRUE(*find_invite(fx.store(), files.fetcher(), message));
  files.put(id, exact + " ");
  EXPECT_FALSE(*find_invite(fx.store(), files.fetcher(), message));
  // The attachment row stays but its file is gone, so the fetcher's error comes back unchanged.
  files.by_id.clear();
  EXPECT_EQ(find_invite(fx.store(), files.fetcher(), message).error(), "attachment fetch failed: gone");
}

TEST_F(Invites, ViewTimes) {
  struct Case {
    const char* lines;
    std::int64_t start, end;
  };
  const Case cases[] = {
      {"DTSTART:20260310T090000Z\r\n", 1773133200000, 1773133200000 + 3'600'000},
      {"DTSTART;VALUE=DATE:20260310\r\n", -1, -1},  // local date: checked by length only
      {"DTSTART:20260310T090000Z\r\nDTEND:20260310T080000Z\r\n", 1773133200000, 1773133200000 + 3'600'000},
      {"DTSTART:20260310T090000Z\r\nDTEND:20260310T093000Z\r\n", 1773133200000, 1773135000000},
  };
  for (const auto& c : cases) {
    auto inv = parse_invite(std::string("BEGIN:VEVENT\r\n") + c.lines + "END:VEVENT\r\n");
    ASSERT_TRUE(inv);
    const auto view = invite_view_json(*inv, {});
    if (c.start < 0) {
      EXPECT_EQ(view["endMs"].get<std::int64_t>() - view["startMs"].get<std::int64_t>(), 86'400'000);
      continue;
    }
    EXPECT_EQ(view["startMs"], c.start) << c.lines;
    EXPECT_EQ(view["endMs"], c.end) << c.lines;
  }
  // An event without a readable start still parses, but its whole view is null.
  EXPECT_EQ(invite_view_json(*parse_invite("BEGIN:VEVENT\r\nDTSTART:soon\r\nEND:VEVENT\r\n"), {}), nullptr);
  EXPECT_EQ(invite_view_json(*parse_invite("BEGIN:VEVENT\r\nEND:VEVENT\r\n"), {}), nullptr);
}

TEST_F(Invites, AnswerWritesDraftMarkerAndQueues) {
  calendar_part("text/calendar", kInvite);
  auto inv = **find_invite(fx.store(), files.fetcher(), message);
  std::string queued_id;
  // Repeats the delay back as a send time: 1773129605000 less the given now of 1773129600000 shows
  // that answer_invite asks for 5 seconds.
  const OutboxEnqueuer enqueue = [&](MailStore&, const std::string& id, std::int64_t delay,
                                     std::int64_t now) -> StoreResult<OutboxQueued> {
    queued_id = id;
    return OutboxQueued{"ob-7", now + delay * 1000};
  };
  auto answer = answer_invite(fx.store(), enqueue, message, "t", inv, RsvpAnswer::Accept, 1773129600000);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json_text(*answer), R"({"outboxId":"ob-7","sendAtMs":1773129605000})");
  auto draft = *load_draft(fx.store(), queued_id);
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->thread_id, "t");
  EXPECT_EQ(draft->doc.subject, "Accepted: Review");
  EXPECT_EQ(draft->doc.in_reply_to, "<inv@x>");
  ASSERT_TRUE(draft->doc.calendar_reply);
  // The reply names the account's own address as stored, not the upper-case spelling in the
  // invitation.
  EXPECT_NE(draft->doc.calendar_reply->find("ATTENDEE;PARTSTAT=ACCEPTED:mailto:me@example.org\r\n"),
            std::string::npos);
  // The sequence is copied from the invitation, and the stamp is the given now, 08:00 UTC.
  EXPECT_NE(draft->doc.calendar_reply->find("SEQUENCE:4\r\nDTSTAMP:20260310T080000Z\r\n"), std::string::npos);
  // The marker must equal the update time of the draft as saved.
  EXPECT_EQ(*kv_get(fx.store(), draft_uploaded_key(queued_id)), std::to_string(draft->updated_at_ms));

  inv.rsvpable = false;
  EXPECT_EQ(answer_invite(fx.store(), enqueue, message, "t", inv, RsvpAnswer::Accept, 1).error(),
            "mail store: invite_not_rsvpable");
  const OutboxEnqueuer refuse = [](MailStore&, const std::string&, std::int64_t,
                                   std::int64_t) -> StoreResult<OutboxQueued> {
    return std::unexpected(mail_error_msg("message too large"));
  };
  // Made answerable again, so that the error comes from the enqueuer and not from the earlier
  // check.
  inv.rsvpable = true;
  EXPECT_EQ(answer_invite(fx.store(), refuse, message, "t", inv, RsvpAnswer::Decline, 1).error(),
            "mail store: message too large");
}

}  // namespace
}  // namespace tevra
