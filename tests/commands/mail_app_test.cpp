/*
 * Calls the mailto and default-app mail commands through a test application. The test puts links
 * straight into the inbox held by the application's states, under its lock, and mail_take_mailto
 * hands over the whole list and leaves it empty.
 */
#include <gtest/gtest.h>

#include "app/headless_setup.h"
#include "ipc/mailto_inbox.h"
#include "ipc/test_app.h"

namespace tevra {
namespace {

TEST(MailApp, take_mailto_drains_the_inbox_in_arrival_order) {
  test::TestApp t;
  ASSERT_TRUE(setup_core_states(t.app().states(), t.dir() / "data").has_value());
  EXPECT_EQ(json_text(*t.call("mail_take_mailto")), "[]");
  EXPECT_EQ(json_text(*t.call("mail_take_mailto")), "[]");

  // This is the same inbox the command reads, so links placed here are what the next call returns.
  auto inbox = t.app().states().get<MailtoInbox>();
  (*inbox->links.lock())->assign({"mailto:a@example.com", "mailto:b@example.com?subject=Hi"});
  EXPECT_EQ(json_text(*t.call("mail_take_mailto")), R"(["mailto:a@example.com","mailto:b@example.com?subject=Hi"])");
  EXPECT_EQ(json_text(*t.call("mail_take_mailto")), "[]");

  // A lock left poisoned still gives its links.
  (*inbox->links.lock())->push_back("mailto:c@example.com");
  inbox->links.poison_for_test();
  EXPECT_EQ(json_text(*t.call("mail_take_mailto")), R"(["mailto:c@example.com"])");
}

TEST(MailApp, default_app_commands_answer_false) {
  test::TestApp t;  // they need no state
  EXPECT_EQ(*t.call("mail_is_default_app"), Json(false));
  // An argument the command does not know is ignored.
  EXPECT_EQ(*t.call("mail_make_default_app", Json::parse(R"({"whatever":1})")), Json(false));
}

}  // namespace
}  // namespace tevra
