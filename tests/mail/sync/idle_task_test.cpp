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
      // The pass stores a UIDNEXT of its own making when SELECT names none.
      {"the server names no UIDNEXT", MailboxCursor{.uidvalidity = 1, .uidnext = 5, .highestmodseq = 9},
       SelectInfo{.highest_modseq = 9, .uid_next = std::nullopt, .uid_validity = 1, .exists = 4}, true},
      {"the server names neither", MailboxCursor{.uidvalidity = 1, .uidnext = 5, .highestmodseq = 9}, bare, true},
  };
  for (const auto& c : cases) EXPECT_EQ(cursor_matches(c.cursor, c.select), c.matches) << c.what;
}

// A watcher that keeps ending soon after its start is restarted later and later; one that ran a while
// comes back at once.
TEST(IdleRestart, backs_off_while_watchers_keep_ending_quickly) {
  using namespace std::chrono_literals;
  const auto t0 = IdleRestart::Clock::time_point{} + 1000h;
  IdleRestart r;
  note_idle_started(r, t0);
  struct Step {
    std::chrono::seconds ran;      // how long the watcher lived
    std::chrono::seconds due_after;  // pause before the next start
  };
  const Step steps[] = {{1s, 1s}, {1s, 2s}, {5s, 4s}, {1s, 8s}, {59s, 16s}, {61s, 0s}, {1s, 1s}};
  auto now = t0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.ran.count());
    now += s.ran;
    EXPECT_EQ(idle_restart_due(r, now), s.due_after == 0s);  // the end is seen here
    if (s.due_after > 0s) {
      EXPECT_FALSE(idle_restart_due(r, now + s.due_after - 1ms));
    }
    EXPECT_TRUE(idle_restart_due(r, now + s.due_after));
    now += s.due_after;
    note_idle_started(r, now);
  }
  // The pause has a ceiling.
  for (int i = 0; i < 30; ++i) {
    now += 1s;
    (void)idle_restart_due(r, now);
    now = *r.not_before;
    note_idle_started(r, now);
  }
  now += 1s;
  EXPECT_FALSE(idle_restart_due(r, now));  // the end is seen here: the pause counts from now
  EXPECT_FALSE(idle_restart_due(r, now + kIdleRestartMaxDelay - 1s));
  EXPECT_TRUE(idle_restart_due(r, now + kIdleRestartMaxDelay));
}

}  // namespace
}  // namespace tevra
