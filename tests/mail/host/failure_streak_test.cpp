// The pause after runs that log in and fail the same way each time.
#include <gtest/gtest.h>

#include "mail/host/account_task.h"
#include "mail/host/failure_streak.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

struct RunEnd {
  std::optional<std::string> failure;
  bool logged_in;
  std::chrono::steady_clock::duration length;
  std::uint32_t connect_failures;
  std::uint32_t want;  // the count the backoff gets
};

TEST(FailureStreak, same_failure_after_login_lengthens_the_pause_after_quick_retries) {
  const std::string bye = "Connect(\"imap: connection lost\")";
  const std::string line = "Connect(\"imap: parse: line longer than 1048576 bytes\")";
  const RunEnd runs[] = {
      // The first failures keep the quick pace of a working connection.
      {bye, true, 1s, 0, 0},
      {bye, true, 1s, 0, 0},
      {bye, true, 1s, 0, 0},
      // Then each repeat counts like one more failed connect.
      {bye, true, 1s, 0, 1},
      {bye, true, 1s, 0, 2},
      {bye, true, 1s, 0, 3},
      // Another failure starts a new streak.
      {line, true, 1s, 0, 0},
      {line, true, 1s, 0, 0},
      {line, true, 1s, 0, 0},
      {line, true, 1s, 0, 1},
      // Failed connects are counted on their own and end the streak.
      {"Connect(\"imap_connect_failed:refused\")", false, 1s, 2, 2},
      {line, true, 1s, 0, 0},
      // A long working run, or a stop, ends the streak too.
      {line, true, 1s, 0, 0},
      {line, true, 1s, 0, 0},
      {line, true, 1s, 0, 1},
      {line, true, 6min, 0, 0},
      {line, true, 1s, 0, 0},
      {std::nullopt, true, 1s, 0, 0},
      {line, true, 1s, 0, 0},
  };
  FailureStreak streak;
  int i = 0;
  for (const RunEnd& r : runs) {
    note_run_end(streak, r.failure, r.logged_in, r.length);
    EXPECT_EQ(backoff_failures(r.connect_failures, streak), r.want) << "run " << i;
    ++i;
  }
}

TEST(FailureStreak, a_server_failing_after_each_login_sees_under_twenty_logins_in_five_minutes) {
  // Runs that fail at once, each pause at its shortest.
  FailureStreak streak;
  std::chrono::nanoseconds elapsed{0};
  int logins = 0;
  while (elapsed < 5min) {
    ++logins;
    note_run_end(streak, std::string("Connect(\"imap: connection lost\")"), true, 0s);
    elapsed += backoff_delay(backoff_failures(0, streak), 0.0);
  }
  EXPECT_LT(logins, 20);
  EXPECT_GE(logins, 5) << "the first retries stay quick";
}

}  // namespace
}  // namespace tevra
