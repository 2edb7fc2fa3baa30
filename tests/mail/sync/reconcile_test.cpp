// Gmail label texts to mailbox ids.
#include <gtest/gtest.h>

#include "mail/sync/reconcile.h"

namespace tevra {
namespace {

TEST(GmailLabels, label_lookup) {
  GmailLabelMap map{"acc|All", {{"\\inbox", "acc|INBOX"}, {"\\draft", "acc|Drafts"}, {"reisen über", "acc|R"}}};
  EXPECT_EQ(gmail_label_mailboxes(map, {"\"\\Inbox\"", "\\inbox", "\\Drafts", "Reisen Über", "\\Starred"}),
            (std::vector<std::string>{"acc|All", "acc|INBOX", "acc|Drafts", "acc|R"}));
  EXPECT_EQ(gmail_label_mailboxes(map, {}), std::vector<std::string>{"acc|All"});
}

}  // namespace
}  // namespace tevra
