// The task that fetches an opened thread's missing bodies: which messages it asks for.
#include "mail/host/thread_bodies.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "mail/actor/account_actor.h"
#include "mail/actor/running_account.h"
#include "mail/host/mail_host.h"
#include "support/mail_fixture.h"
#include "support/temp_dir.h"

namespace tevra {
namespace {

namespace asio = boost::asio;

TEST(ThreadBodies, FetchesOnlyTheAccountsShownMessagesStillWithoutABody) {
  test::TempDir root;
  auto host = std::make_shared<MailHostState>();
  ASSERT_TRUE(start_mail_host(*host, root.path(), "u", nullptr, MailAuthConfig{}));
  test::MailFixture fx(*running_mail_store(*host));
  fx.account("acc");
  fx.account("other");
  const auto box = fx.mailbox("acc", "INBOX", "inbox");
  const auto other_box = fx.mailbox("other", "INBOX", "inbox");
  const auto wanted = fx.message({.account = "acc", .thread = "t1", .mailboxes = {box}, .date_ms = 30});
  const auto older = fx.message({.account = "acc", .thread = "t1", .mailboxes = {box}, .date_ms = 10,
                                 .body_state = "evicted"});
  // Not for this task: a hidden (deleted) message, one of another account under the
  // same thread id, and bodies already stored in full or as far as they are ever fetched.
  fx.message({.account = "acc", .thread = "t1", .mailboxes = {box}, .date_ms = 40, .flags = 16});
  fx.message({.account = "other", .thread = "t1", .mailboxes = {other_box}, .date_ms = 50});
  fx.message({.account = "acc", .thread = "t1", .mailboxes = {box}, .date_ms = 20, .body_state = "full"});
  fx.message({.account = "acc", .thread = "t1", .mailboxes = {box}, .date_ms = 25, .body_state = "partial"});

  auto account = std::make_shared<RunningAccount>();
  account->actor = std::make_shared<AccountActor>();
  account->actor->account_id = "acc";
  account->actor->load_credential = []() -> asio::awaitable<std::expected<LoginSecret, ReauthReason>> {
    co_return LoginSecret{LoginKind::Password, "u", "p"};
  };
  account->actor->idle_sessions.lock_ignoring_poison()->push_back(ImapSession{});
  {
    auto slot = host->engine.lock_ignoring_poison();
    MailHost* running = as_mail_host(*slot);
    ASSERT_NE(running, nullptr);
    running->registry->running.lock_ignoring_poison()->emplace("acc", account);
  }

  std::vector<std::int64_t> asked;
  BodyFetch fetch = [&asked](ImapSession&, MailStoreHandle, std::vector<std::pair<std::int64_t, std::uint8_t>> ids,
                             std::optional<std::string>&) -> asio::awaitable<std::vector<Result<void>>> {
    for (const auto& [id, priority] : ids) asked.push_back(id);
    co_return std::vector<Result<void>>(ids.size());
  };
  asio::io_context io;
  auto done = asio::co_spawn(io, fetch_thread_bodies(host, fetch, "acc", "t1"), asio::use_future);
  io.run_for(std::chrono::seconds(20));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(asked, (std::vector<std::int64_t>{wanted, older}));
  stop_mail_host(*host);
}

}  // namespace
}  // namespace tevra
