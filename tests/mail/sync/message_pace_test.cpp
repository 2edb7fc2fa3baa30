// The one pace of a message that ended a session: its wait doubles with each end, from its first to
// its longest, timed from when the last ended; one that ended none is due at once.
#include "mail/sync/message_pace.h"

#include <gtest/gtest.h>

namespace tevra {
namespace {

TEST(MessagePace, the_wait_doubles_with_each_end_up_to_hours) {
  const std::pair<std::uint32_t, std::int64_t> cases[] = {
      {0, 30'000},     {1, 30'000},     {2, 60'000},     {3, 120'000},    {6, 960'000},
      {9, 7'680'000},  {10, 14'400'000}, {11, 14'400'000}, {4'000'000'000u, 14'400'000},
  };
  for (const auto& [ends, wait] : cases) EXPECT_EQ(message_retry_delay_ms(ends), wait) << ends;
  const MessagePace quick{4'000, 20'000};
  EXPECT_EQ(message_retry_delay_ms(1, quick), 4'000);
  EXPECT_EQ(message_retry_delay_ms(3, quick), 16'000);
  EXPECT_EQ(message_retry_delay_ms(4, quick), 20'000);
  EXPECT_EQ(message_retry_due_ms(2, 1'000, quick), 9'000);
  EXPECT_EQ(message_retry_due_ms(0, 1'000, quick), 1'000) << "set apart only: due at once";
}

}  // namespace
}  // namespace tevra
