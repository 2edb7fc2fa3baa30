// Messages whose body fetch ended a session: the delay each waits, timed from its last break and
// doubling up to the longest; those asked for together when one did are asked for alone; and one
// whose body came is let go.
#include "mail/bodies/body_breaks.h"

#include <gtest/gtest.h>

namespace tevra {
namespace {

using namespace std::chrono_literals;

TEST(BodyBreaks, a_message_waits_a_delay_that_grows_with_each_break) {
  BodyBreaks breaks(30s, 100s);
  struct Step {
    std::int64_t at;       // when its fetch ended a session
    std::int64_t due;      // when it may be asked again
  };
  const Step steps[] = {{1'000, 31'000}, {31'000, 91'000}, {91'000, 191'000}, {191'000, 291'000}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    EXPECT_EQ(breaks.note_break(7, s.at, "its fetch broke the connection"), s.due);
    EXPECT_EQ(breaks.waiting(7, s.due - 1), "its fetch broke the connection");
    EXPECT_FALSE(breaks.waiting(7, s.due));
    EXPECT_TRUE(breaks.alone(7));
  }
  EXPECT_FALSE(breaks.waiting(8, 1'000)) << "another message waits for nothing";
  breaks.forget(7);
  EXPECT_FALSE(breaks.alone(7));
  EXPECT_EQ(breaks.note_break(7, 0, "again"), 30'000) << "a message let go starts over";
}

TEST(BodyBreaks, those_asked_together_are_asked_alone_and_wait_for_nothing) {
  BodyBreaks breaks;
  breaks.note_together({1, 2, 3});
  for (const std::int64_t id : {1, 2, 3}) {
    EXPECT_TRUE(breaks.alone(id));
    EXPECT_FALSE(breaks.waiting(id, 0));
  }
  EXPECT_FALSE(breaks.alone(4));
  // One of them broke on its own before: it keeps its delay.
  (void)breaks.note_break(5, 0, "broke");
  breaks.note_together({5});
  EXPECT_TRUE(breaks.waiting(5, 1));
}

}  // namespace
}  // namespace tevra
