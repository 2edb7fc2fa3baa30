// Which tries the message turn makes, and in what order: every action, header set and body whose own
// try ended a session and whose wait has passed, the longest-waiting first; none of a folder its gate
// holds from that work, nor of a folder no longer listed.
#include "mail/host/message_turn.h"

#include <gtest/gtest.h>

#include "mail/sync/header_breaks.h"
#include "support/mail_fixture.h"
#include "util/time.h"

namespace tevra {
namespace {

SyncFolder folder(const std::string& path) {
  SyncFolder f;
  f.mailbox_id = "acc|" + path;
  f.path = path;
  f.direct = true;
  return f;
}

std::string text_of(const std::vector<MessageTry>& tries) {
  std::string out;
  for (const MessageTry& t : tries) {
    if (!out.empty()) out += " ";
    switch (t.kind) {
      case MessageTry::Kind::action: out += "action:" + t.key; break;
      case MessageTry::Kind::header: out += "header:" + t.mailbox_id + ":" + uid_ranges_text(t.uids); break;
      case MessageTry::Kind::body: out += "body:" + t.key; break;
    }
  }
  return out;
}

TEST(MessageTurn, the_due_tries_go_longest_waiting_first) {
  test::MailFixture fx;
  fx.account("acc");
  fx.mailbox("acc", "INBOX", "inbox");
  fx.mailbox("acc", "Work", "custom");
  fx.mailbox("acc", "Gone", "custom");
  AccountContext context;
  context.account_id = "acc";
  context.store = fx.handle();
  context.folder_retry = {std::chrono::seconds(30), std::chrono::seconds(300)};
  const std::int64_t now = now_ms();
  MessageBreaks& book = *context.message_breaks;
  (void)book.note_action_end("op-late", now - 10'000, "timed out");     // due 20 s from now
  (void)book.note_action_end("op-due", now - 40'000, "timed out");      // due 10 s ago
  (void)book.note_body_end(7, "acc|Work", now - 100'000, "broke", context.folder_retry);  // due 70 s ago
  book.note_bodies_apart({{8, "acc|INBOX"}}, now - 5'000);             // due 5 s ago
  // INBOX narrows a set down (due since its end, 50 s ago) and waits on one UID (due 30 s from now);
  // a folder no longer listed has one due long ago.
  ASSERT_TRUE(save_header_breaks(fx.store(), "acc|INBOX",
                                 *parse_header_breaks("4:5/1@" + std::to_string(now - 50'000) + " 9/1@" +
                                                      std::to_string(now))));
  ASSERT_TRUE(save_header_breaks(fx.store(), "acc|Gone", *parse_header_breaks("3/1@1")));
  const std::vector<SyncFolder> folders = {folder("INBOX"), folder("Work")};

  EXPECT_EQ(text_of(message_tries_due(context, folders, now)),
            "body:7 header:acc|INBOX:4:5 action:op-due body:8");
  EXPECT_EQ(text_of(message_tries_due(context, folders, now + 31'000)),
            "body:7 header:acc|INBOX:4:5 action:op-due body:8 action:op-late header:acc|INBOX:9");

  // Work's body work set aside: its body waits; INBOX's header sets and bodies wait while INBOX can't
  // be opened.
  folder_body_work_aside(context, "acc|Work", "Work", "bodies", false, 60'000);
  FolderFault refused;
  refused.path = "INBOX";
  refused.command = "SELECT";
  (void)note_folder_refused(*context.folder_faults, "acc|INBOX", refused, now, context.folder_retry);
  EXPECT_EQ(text_of(message_tries_due(context, folders, now)), "action:op-due");
}

}  // namespace
}  // namespace tevra
