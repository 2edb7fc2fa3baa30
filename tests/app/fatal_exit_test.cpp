// The fatal paths of the program's start: the context job's own thread and exit code 101.
#include "app/fatal_exit.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

namespace tevra {
namespace {

TEST(FatalExit, a_context_job_that_fails_ends_the_program_with_101_and_one_line) {
  testing::internal::CaptureStderr();
  auto code = run_context_job([] { throw std::runtime_error("no window definitions"); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_EQ(err, "the generated application context failed fatally during creation: no window definitions\n");
}

TEST(FatalExit, a_context_job_runs_on_a_thread_with_an_8_MiB_stack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  testing::internal::CaptureStderr();
  auto code = run_context_job([&] {
    other_thread = !pthread_equal(pthread_self(), caller);
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(code, std::nullopt);
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, 8u * 1024u * 1024u);
}

TEST(FatalExit, a_fatal_error_escaping_the_program_body_gives_101) {
  EXPECT_EQ(run_guarded([] { return 0; }), 0);
  EXPECT_EQ(run_guarded([] { return 3; }), 3);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_guarded([]() -> int { throw std::runtime_error("error while building tevra desktop application"); }),
            101);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tevra: fatal error: error while building tevra desktop application\n");
}

}  // namespace
}  // namespace tevra
