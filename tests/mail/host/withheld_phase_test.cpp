// Which folders the session loop asks again for the messages their server kept back.
#include <gtest/gtest.h>

#include "mail/host/withheld_phase.h"

namespace tevra {
namespace {

TEST(WithheldPhase, a_holding_direct_folder_is_due_when_never_tried_or_tried_long_enough_ago) {
  const std::vector<SyncFolder> folders = {{"a|INBOX", "INBOX", true, true, MailboxRole::Inbox},
                                           {"a|Archive", "Archive", false, true, MailboxRole::Archive},
                                           {"a|Label", "Label", false, false, MailboxRole::Custom},
                                           {"a|Sent", "Sent", true, true, MailboxRole::Sent}};
  const std::set<std::string> holding = {"a|INBOX", "a|Archive", "a|Label"};
  const std::int64_t now = 1'000'000;
  auto ids = [](const std::vector<SyncFolder>& due) {
    std::string out;
    for (const auto& f : due) out += (out.empty() ? "" : ",") + f.path;
    return out;
  };
  EXPECT_EQ(ids(withheld_due(folders, holding, {}, now)), "INBOX,Archive") << "label folders are not direct";
  const std::map<std::string, std::int64_t> tried = {{"a|INBOX", now - kWithheldRetryMs},
                                                     {"a|Archive", now - kWithheldRetryMs + 1}};
  EXPECT_EQ(ids(withheld_due(folders, holding, tried, now)), "INBOX");
  EXPECT_EQ(ids(withheld_due(folders, {}, {}, now)), "");
}

}  // namespace
}  // namespace tevra
