// The cloud-session hand-over driving the real mail host.
#include <gtest/gtest.h>

#include "mail/accounts/account_store.h"
#include "mail/auth/cloud_session.h"
#include "mail/host/host_control.h"
#include "mail/host/host_fakes.h"
#include "support/temp_dir.h"

namespace tevra {
namespace {

// Leaves the refresh token and expiry empty, so sessions built here differ only in user id and
// access token.
AuthSession session_of(const std::string& user, const std::string& token) {
  return AuthSession{.access_token = token, .refresh_token = std::nullopt, .user = {user, std::nullopt},
                     .expires_at = std::nullopt};
}

// control works on the same state the checks read, and its task factory holds a pointer to
// recorder. The destructor body stops the host before members are destroyed, while recorder and
// the folder under root still exist.
struct HandOver : ::testing::Test {
  test::TempDir root;
  AppState app;
  std::shared_ptr<MailHostState> state = std::make_shared<MailHostState>();
  test::TaskRecorder recorder;
  std::shared_ptr<MailHostControl> control = make_mail_host_control(state, recorder.services());

  // ASSERT_TRUE returns from this helper only, so a failed hand-over is recorded and the calling
  // test carries on.
  void hand_over(std::optional<AuthSession> session) {
    ASSERT_TRUE(hand_over_cloud_session(app, control.get(), root.path(), std::move(session)));
  }
  ~HandOver() override { stop_mail_host(*state); }
};

TEST_F(HandOver, sign_in_starts_the_users_host_and_the_same_user_only_replaces_tokens) {
  {
    // An account from an earlier run gets its task when the host starts.
    auto store = open_mail_store(*user_mail_dir(root.path(), "user-1"));
    ASSERT_TRUE(store);
    ASSERT_TRUE(upsert_account(**store, "imap:a@x.org", "a@x.org", "", "imap", 0));
    // Without saved servers the host would skip this account and no task would be recorded.
    ASSERT_TRUE(save_account_endpoints(**store, {.id = "imap:a@x.org", .email = "a@x.org",
                                                 .imap = {"imap.x.org", 993}, .smtp = {"smtp.x.org", 465},
                                                 .provider = Provider::Imap}));
  }
  hand_over(session_of("user-1", "t1"));
  EXPECT_TRUE(std::filesystem::exists(root.path() / "mail" / "user-1" / "mail.db"));
  EXPECT_EQ(mail_host_user(*state), "user-1");
  ASSERT_EQ(recorder.tasks.size(), 1u);

  // Same user, new token: the session changes from t1 to t2 while the task list stays at one
  // entry.
  hand_over(session_of("user-1", "t2"));
  EXPECT_EQ((*app.session.lock_ignoring_poison())->access_token, "t2");
  EXPECT_EQ(recorder.tasks.size(), 1u);  // nothing restarted
  EXPECT_FALSE(recorder.tasks[0]->cancelled);

  hand_over(session_of("user-2", "t3"));
  EXPECT_TRUE(recorder.tasks[0]->cancelled);
  EXPECT_EQ(mail_host_user(*state), "user-2");

  // An empty session is the sign-out case: it leaves no user and no running store.
  hand_over(std::nullopt);
  EXPECT_FALSE(mail_host_user(*state));
  EXPECT_EQ(running_mail_store(*state).error(), "mail_not_started");
}

// The slash makes the user id invalid, so the host refuses to start, yet the session is still
// stored.
TEST_F(HandOver, a_start_failure_is_a_line_and_the_command_still_succeeds) {
  testing::internal::CaptureStderr();
  hand_over(session_of("bad/id", "t"));
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[mail] engine start failed: mail store: bad user id ")) << err;
  EXPECT_FALSE(mail_host_user(*state));
  EXPECT_TRUE((*app.session.lock_ignoring_poison()).has_value());
}

}  // namespace
}  // namespace tevra
