#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "mail/accounts/account_fixture.h"
#include "mail/accounts/forget.h"

namespace tevra {
namespace {

struct ForgetFixture : test::AccountHostFixture {
  std::filesystem::path folder() { return root.path() / "mail" / "u"; }
  Result<std::uint32_t> forget() { return forget_user_mail(host, root.path(), "u", test::kService); }
  void connect_three() {
    for (auto address : {"a@x.org", "b@x.org", "c@x.org"}) ASSERT_TRUE(connect(address, "s"));
  }
};

TEST_F(ForgetFixture, removes_credentials_and_folder_and_keeps_the_user_stopped) {
  connect_three();
  ASSERT_TRUE(write_keychain_secret(test::kService, "email_other_imap:a@x.org", "keep"));
  ASSERT_TRUE(write_keychain_secret(test::kService, mail_credential_user("u", "imap:b@x.org"), "s"));
  auto tasks = recorder.tasks;
  auto r = forget();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 3u);
  for (auto id : {"imap:a@x.org", "imap:b@x.org", "imap:c@x.org"}) EXPECT_FALSE(credential(id)) << id;
  EXPECT_EQ(credential("imap:a@x.org", "other"), "keep");
  EXPECT_FALSE(std::filesystem::exists(folder()));
  // The host was stopped and its tasks waited for; the same user gets no new host in this run.
  for (const auto& t : tasks) {
    EXPECT_TRUE(t->cancelled);
    EXPECT_EQ(t->waits, 1);
  }
  start_user("u");
  EXPECT_EQ(running_mail_store(host).error(), "mail_not_started");
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(ForgetFixture, a_missing_credential_still_counts_and_no_folder_answers_zero) {
  connect_three();
  ASSERT_TRUE(delete_keychain_secret(test::kService, mail_credential_user("u", "imap:b@x.org")));
  EXPECT_EQ(forget().value_or(99), 3u);
  EXPECT_EQ(forget().value_or(99), 0u);  // the folder is gone now
}

TEST_F(ForgetFixture, a_refused_delete_stops_and_a_second_call_finishes) {
  connect_three();
  secrets->refuse_remove = {mail_credential_user("u", "imap:b@x.org")};
  auto first = forget();
  EXPECT_EQ(first.error(), "mail_forget_secret_failed:failed to delete keychain secret");
  EXPECT_FALSE(credential("imap:a@x.org"));
  EXPECT_EQ(password_of("imap:c@x.org"), "s");
  EXPECT_TRUE(std::filesystem::exists(folder() / "mail.db"));
  secrets->refuse_remove.clear();
  EXPECT_EQ(forget().value_or(99), 3u);
  EXPECT_FALSE(credential("imap:c@x.org"));
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(ForgetFixture, a_damaged_database_goes_with_every_mail_credential_of_the_user) {
  connect_three();
  ASSERT_TRUE(write_keychain_secret(test::kService, "email_other_imap:a@x.org", "keep"));
  stop_mail_host(host);
  std::filesystem::remove(folder() / "mail.db-wal");
  std::filesystem::remove(folder() / "mail.db-shm");
  std::ofstream(folder() / "mail.db", std::ios::trunc) << "this is not a database, just text of some length";
  testing::internal::CaptureStderr();
  auto r = forget();
  auto err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(err.starts_with("[mail] forget: store unreadable, removing it without its secrets: ")) << err;
  EXPECT_FALSE(std::filesystem::exists(folder()));
  for (auto id : {"imap:a@x.org", "imap:b@x.org", "imap:c@x.org"}) EXPECT_FALSE(credential(id)) << id;
  EXPECT_EQ(credential("imap:a@x.org", "other"), "keep");
}

TEST_F(ForgetFixture, a_start_racing_the_forget_never_brings_the_user_back) {
  for (int round = 0; round < 10; ++round) {
    *host.forgotten_user.lock_ignoring_poison() = std::nullopt;
    stop_mail_host(host);
    std::atomic<bool> stop{false};
    std::thread starter([&] {
      while (!stop) {
        auto r = start_mail_host(host, root.path(), "u", nullptr, MailAuthConfig{.keychain_service = test::kService});
        EXPECT_TRUE(r) << r.error();
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    auto r = forget();
    // Starts that began before the mark finish now; none may leave a host or a folder behind.
    stop = true;
    starter.join();
    // A forget that met a start still writing the folder can be repeated.
    if (!r) r = forget();
    EXPECT_TRUE(r) << r.error();
    EXPECT_FALSE(mail_host_user(host)) << round;
    EXPECT_FALSE(std::filesystem::exists(folder())) << round;
  }
}

TEST_F(ForgetFixture, a_bad_user_id_changes_nothing) {
  auto r = forget_user_mail(host, root.path(), "../u", test::kService);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("mail store: bad user id ")) << r.error();
  EXPECT_TRUE(running_mail_store(host));
  EXPECT_FALSE(*host.forgotten_user.lock_ignoring_poison());
}

}  // namespace
}  // namespace tevra
