// Password connect against a real Dovecot: the login test, what gets stored,
// and the server's refusal.
#include <gtest/gtest.h>

#include "mail/accounts/account_fixture.h"
#include "mail/accounts/connect_password.h"
#include "mail/store/kv.h"
#include "peers/async.h"
#include "peers/dovecot.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

struct PasswordConnectDovecot : test::AccountHostFixture {
  std::unique_ptr<peers::Dovecot> dovecot;
  peers::AsyncRunner run{30s};

  void SetUp() override {
    AccountHostFixture::SetUp();
    auto dv = peers::Dovecot::start({.extra_config = "auth_failure_delay = 0\n"});
    ASSERT_TRUE(dv) << dv.error();
    dovecot = std::move(*dv);
  }
  PasswordConnectIn input(std::string password) {
    return PasswordConnectIn{.provider = "Custom",
                             .email = "  Alice@Example.TEST ",
                             .password = std::move(password),
                             .imap_host = "LOCALHOST",
                             .imap_port = dovecot->port(),
                             .smtp_host = "localhost",
                             .history_depth = "threeMonths"};
  }
  Result<AccountView> connect_once(std::string password) {
    return run(connect_password(host, input(std::move(password)), &bus, ImapTimeouts{5s, 5s}));
  }
};

TEST_F(PasswordConnectDovecot, a_proven_password_stores_the_account_and_its_credential) {
  // The password holds a quote and a backslash: the login only succeeds when it is escaped on the wire.
  auto view = connect_once(dovecot->password);
  ASSERT_TRUE(view) << view.error();
  const std::string id = "imap:alice@example.test";
  EXPECT_EQ(view->id, id);
  EXPECT_EQ(view->address, "alice@example.test");
  EXPECT_EQ(view->provider, "imap");
  EXPECT_EQ(view->hue, account_hue(id));
  EXPECT_EQ(std::string(history_depth_text(view->history_depth_days)), "threeMonths");
  EXPECT_EQ(view->sync_state, "first_sync");
  EXPECT_EQ(credential(id), R"({"kind":"password","password":"p\"ss\\word"})");
  EXPECT_EQ(kv_get(*store(), "account_endpoints:" + id)->value_or(""),
            R"({"id":"imap:alice@example.test","provider":"imap","email":"alice@example.test",)"
            R"("imap":{"host":"localhost","port":)" + std::to_string(dovecot->port()) +
                R"(},"smtp":{"host":"localhost","port":465}})");
  EXPECT_EQ(recorder.started_ids(), std::vector<std::string>{id});
  EXPECT_EQ(event_kinds(), std::vector<std::string>{"sync_status"});

  // Again with the same address: one row, its first creation time, the task restarted.
  auto created = db().scalar("SELECT created_at_ms FROM accounts");
  ASSERT_TRUE(connect_once(dovecot->password));
  EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM accounts"), 1);
  EXPECT_EQ(db().scalar("SELECT created_at_ms FROM accounts"), created);
  ASSERT_EQ(recorder.tasks.size(), 2u);
  EXPECT_TRUE(recorder.tasks[0]->cancelled);
}

TEST_F(PasswordConnectDovecot, a_wrong_password_is_the_servers_refusal_and_stores_nothing) {
  auto view = connect_once("wrong");
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), "auth_rejected");
  EXPECT_TRUE(list_accounts_json(host)->empty());
  EXPECT_FALSE(credential("imap:alice@example.test"));
  EXPECT_TRUE(recorder.tasks.empty());
}

TEST_F(PasswordConnectDovecot, without_a_running_host_the_login_runs_and_nothing_is_stored) {
  stop_mail_host(host);
  EXPECT_EQ(connect_once(dovecot->password).error(), "mail_not_started");
  EXPECT_EQ(connect_once("wrong").error(), "auth_rejected");  // the login came first
  EXPECT_FALSE(credential("imap:alice@example.test"));
}

}  // namespace
}  // namespace tevra
