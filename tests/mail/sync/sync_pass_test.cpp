// Which single-mailbox passes reconcile Gmail labels through All Mail.
#include <gtest/gtest.h>

#include "mail/sync/sync_one.h"

namespace tevra {
namespace {

// A mapping needs all three at once: the extension, a folder of role All in the list, and that
// folder as the one being synced.
TEST(SyncPassScope, label_map_only_for_all_mail_with_gmail_extension) {
  const std::vector<SyncFolder> gmail = {{"a|[Gmail]/All Mail", "[Gmail]/All Mail", false, true, MailboxRole::All},
                                         {"a|[Gmail]/Bin", "[Gmail]/Bin", false, true, MailboxRole::Trash},
                                         {"a|INBOX", "INBOX", true, false, MailboxRole::Inbox},
                                         {"a|Work", "Work", false, false, MailboxRole::Custom}};
  const ServerCaps ext{.gmail_ext = true};
  struct Case {
    std::string name;
    std::vector<SyncFolder> folders;
    // Index into this case's own `folders`, not into `gmail`; in the last case 0 is therefore Bin.
    // It is used unchecked, so it must stay in range.
    std::size_t mailbox;
    ServerCaps caps;
    bool mapped;
  };
  const std::vector<Case> cases = {
      {"all mail on gmail", gmail, 0, ext, true},
      {"trash on gmail", gmail, 1, ext, false},
      {"a label folder by itself", gmail, 2, ext, false},
      {"all mail without the extension", gmail, 0, {}, false},
      {"no folder of role all", {gmail[1], gmail[2]}, 0, ext, false},
  };
  for (const auto& c : cases) {
    const LabelScope scope = label_scope(c.folders, c.folders[c.mailbox], c.caps);
    EXPECT_EQ(scope.map.has_value(), c.mapped) << c.name;
    // Only the count is checked: 2 fits INBOX and Work, what is left of four folders without All
    // Mail and Bin.
    EXPECT_EQ(scope.label_folders.size(), c.mapped ? 2u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace tevra
