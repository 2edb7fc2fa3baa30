// Which folder the session loop asks next for a piece of the messages its server kept back.
#include <gtest/gtest.h>

#include "mail/host/withheld_phase.h"

namespace tevra {
namespace {

// Due: a holding direct folder never tried, tried long enough ago, or in mid-walk (its next piece
// comes at the next pass); the one tried longest ago first, so a long walk never starves the others.
TEST(WithheldPhase, a_holding_folder_is_due_when_never_tried_tried_long_ago_or_in_mid_walk_oldest_first) {
  const std::vector<SyncFolder> folders = {{"a|INBOX", "INBOX", true, true, MailboxRole::Inbox},
                                           {"a|Archive", "Archive", false, true, MailboxRole::Archive},
                                           {"a|Label", "Label", false, false, MailboxRole::Custom},
                                           {"a|Sent", "Sent", true, true, MailboxRole::Sent}};
  const std::int64_t now = 1'000'000;
  const std::int64_t fresh = now - 1;                    // just tried
  const std::int64_t stale = now - kWithheldRetryMs;     // tried long enough ago
  struct Case {
    const char* what;
    std::set<std::string> holding, walking;
    std::map<std::string, std::int64_t> tried;
    std::string due;
  };
  const Case cases[] = {
      {"never tried: list order; label folders are not direct", {"a|INBOX", "a|Archive", "a|Label"}, {}, {},
       "INBOX,Archive"},
      {"tried just short of the delay", {"a|INBOX", "a|Archive"}, {}, {{"a|INBOX", stale}, {"a|Archive", stale + 1}},
       "INBOX"},
      {"nothing held", {}, {"a|INBOX"}, {}, ""},
      {"in mid-walk: due at once", {"a|INBOX", "a|Archive"}, {"a|INBOX"}, {{"a|INBOX", fresh}, {"a|Archive", fresh}},
       "INBOX"},
      {"a mid-walk folder waits its turn behind one never tried", {"a|INBOX", "a|Archive", "a|Sent"}, {"a|INBOX"},
       {{"a|INBOX", fresh}}, "Archive,Sent,INBOX"},
      {"tried longest ago first", {"a|INBOX", "a|Archive", "a|Sent"}, {"a|INBOX", "a|Archive", "a|Sent"},
       {{"a|INBOX", fresh}, {"a|Archive", stale}, {"a|Sent", fresh - 5}}, "Archive,Sent,INBOX"},
  };
  for (const Case& c : cases) {
    std::string due;
    for (const auto& f : withheld_due(folders, c.holding, c.walking, c.tried, now)) due += (due.empty() ? "" : ",") + f.path;
    EXPECT_EQ(due, c.due) << c.what;
  }
}

}  // namespace
}  // namespace tevra
