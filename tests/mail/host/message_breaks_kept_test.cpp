// The messages that ended a session are kept in the account's `kv` row as they change, so a new start
// of the program waits out the same delays; an empty book keeps no row, and one that can't be read
// is told and forgotten.
#include "mail/host/message_breaks_kept.h"

#include <gtest/gtest.h>

#include "mail/store/kv.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

TEST(MessageBreaksKept, a_new_start_of_the_program_takes_up_the_kept_book) {
  test::MailFixture fx;
  fx.account("acc");
  AccountContext running;
  running.account_id = "acc";
  running.store = fx.handle();
  (void)running.message_breaks->note_action_end("op1", 1'000, "imap:io: timed out");
  keep_message_breaks(running);
  ASSERT_TRUE(kv_get(fx.store(), "message_breaks:acc").value_or(std::nullopt));

  AccountContext restarted;
  restarted.account_id = "acc";
  restarted.store = fx.handle();
  ASSERT_TRUE(restore_kept_message_breaks(restarted));
  const auto kept = restarted.message_breaks->find(MessageWork::action, "op1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(restarted.message_breaks->due_ms(*kept), 31'000);

  // The action went through: the row goes with the book's last entry.
  EXPECT_TRUE(running.message_breaks->forget(MessageWork::action, "op1"));
  keep_message_breaks(running);
  EXPECT_FALSE(kv_get(fx.store(), "message_breaks:acc").value_or(std::string("error")));

  fx.kv("message_breaks:acc", "not a book");
  AccountContext damaged;
  damaged.account_id = "acc";
  damaged.store = fx.handle();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(restore_kept_message_breaks(damaged));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("could not be read; forgotten"), std::string::npos);
  EXPECT_FALSE(kv_get(fx.store(), "message_breaks:acc").value_or(std::string("error")));
}

}  // namespace
}  // namespace tevra
