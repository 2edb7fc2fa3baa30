// Which mailbox the IDLE task watches, and when it may go into IDLE at all.
#include <gtest/gtest.h>

#include "mail/sync/idle_task.h"

namespace tevra {
namespace {

TEST(IdleTask, watched_folder_by_server_kind) {
  const std::vector<SyncFolder> gmail = {{"a|INBOX", "INBOX", true, false, MailboxRole::Inbox},
                                         {"a|All", "All", false, true, MailboxRole::All}};
  EXPECT_EQ(watched_folder(gmail, true)->mailbox_id, "a|All");
  const std::vector<SyncFolder> plain = {{"a|Sent", "Sent", true, true, MailboxRole::Sent},
                                         {"a|INBOX", "INBOX", true, true, MailboxRole::Inbox}};
  EXPECT_EQ(watched_folder(plain, false)->mailbox_id, "a|INBOX");
  EXPECT_EQ(watched_folder(plain, true)->mailbox_id, "a|INBOX") << "no All Mail: the inbox is watched";
  const std::vector<SyncFolder> none = {{"a|INBOX", "INBOX", true, false, MailboxRole::Inbox}};
  EXPECT_FALSE(watched_folder(none, false));
}

TEST(IdleTask, cursor_comparison_before_idle) {
  const SelectInfo server{.highest_modseq = 9, .uid_next = 5, .uid_validity = 1, .exists = 4};
  struct Case {
    std::string what;
    std::optional<MailboxCursor> cursor;
    SelectInfo select;
    bool matches;
  };
  SelectInfo bare{.highest_modseq = std::nullopt, .uid_next = std::nullopt, .uid_validity = 1, .exists = 0};
  const std::vector<Case> cases = {
      {"equal", MailboxCursor{.uidvalidity = 1, .uidnext = 5, .highestmodseq = 9}, server, true},
      {"uidnext lags", MailboxCursor{.uidvalidity = 1, .uidnext = 4, .highestmodseq = 9}, server, false},
      {"modseq lags", MailboxCursor{.uidvalidity = 1, .uidnext = 5, .highestmodseq = 8}, server, false},
      {"uidvalidity is not compared", MailboxCursor{.uidvalidity = 2, .uidnext = 5, .highestmodseq = 9}, server, true},
      {"no cursor against known values", std::nullopt, server, false},
      {"no cursor, nothing known", std::nullopt, bare, true},
  };
  for (const auto& c : cases) EXPECT_EQ(cursor_matches(c.cursor, c.select), c.matches) << c.what;
}

}  // namespace
}  // namespace tevra
