#include <gtest/gtest.h>

#include "mail/host/host_state.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

TEST(MailHostState, slot_answers_not_started_until_an_engine_is_installed) {
  MailHostState host;
  EXPECT_EQ(running_mail_store(host).error(), "mail_not_started");
  EXPECT_EQ(running_mail_engine(host).error(), "mail_not_started");
  EXPECT_EQ(mail_host_user(host), std::nullopt);

  test::MailFixture fx;
  auto engine = std::make_shared<MailEngine>(MailEngine{"user-1", fx.folder(), fx.handle()});
  EXPECT_EQ(install_mail_engine(host, engine), nullptr);
  EXPECT_EQ(running_mail_store(host).value(), fx.handle());
  EXPECT_EQ(mail_host_user(host), "user-1");

  // A holder that failed inside does not lock the slot for everyone else.
  host.engine.poison_for_test();
  EXPECT_EQ(running_mail_store(host).value(), fx.handle());

  EXPECT_EQ(take_mail_engine(host), engine);
  EXPECT_EQ(running_mail_store(host).error(), "mail_not_started");
  EXPECT_TRUE(host.foreground->load());
}

// Commands keep their store reference after the host stops: the store lives
// until the last holder lets go.
TEST(MailHostState, store_outlives_the_slot_while_referenced) {
  MailHostState host;
  test::MailFixture fx;
  install_mail_engine(host, std::make_shared<MailEngine>(MailEngine{"u", fx.folder(), fx.handle()}));
  auto store = running_mail_store(host).value();
  take_mail_engine(host);
  auto r = store->read();
  EXPECT_EQ(r->query_int64("SELECT count(*) FROM accounts").value(), 0);
}

}  // namespace
}  // namespace tevra
