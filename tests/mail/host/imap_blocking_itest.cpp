// A command run for a worker thread on the session's own strand that the server never answers:
// giving up on it ends it, and its session is never used or pooled again.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "mail/actor/account_actor.h"
#include "mail/host/imap_blocking.h"
#include "peers/scripted_imap.h"

namespace tevra {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(ImapBlocking, a_command_given_up_on_is_ended_and_its_session_is_not_reused) {
  // Logged in, then the first SELECT is never answered: the server only reads on.
  auto server = peers::ScriptedImap::start(R"([{"send": "* OK ready"}, {"expect": "\\S+ LOGIN .*"},
      {"send": "{tag} OK in"}, {"expect": "\\S+ CAPABILITY"}, {"send": "* CAPABILITY IMAP4rev1 UIDPLUS"},
      {"send": "{tag} OK done"}, {"expect": "\\S+ SELECT .*"}])");
  ASSERT_TRUE(server) << server.error();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto strand = asio::make_strand(io);
  std::thread runner([&] { io.run(); });
  struct Stop {
    asio::io_context& io;
    asio::executor_work_guard<asio::io_context::executor_type>& work;
    std::thread& runner;
    std::optional<ImapSession>& session;
    asio::strand<asio::io_context::executor_type>& strand;
    ~Stop() {
      asio::post(strand, [this] { session.reset(); });
      work.reset();
      runner.join();
    }
  };
  std::optional<ImapSession> session;
  Stop stop{io, work, runner, session, strand};

  const Endpoint2 endpoint{"localhost", (*server)->port()};
  const LoginSecret login{LoginKind::Password, "u@x", "pw"};
  auto opened = asio::co_spawn(strand, open_imap_session(endpoint, login), asio::use_future);
  ASSERT_EQ(opened.wait_for(60s), std::future_status::ready);
  auto got = opened.get();
  ASSERT_TRUE(got) << got.error();
  session.emplace(std::move(*got));

  BlockingSession blocking = blocking_session(*session, strand);
  blocking.limit = 1s;
  auto first = imap_find_uid_blocking(blocking, {{}, "INBOX"}, FolderWork::sync, "a@x");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, "imap:no answer in time");

  // The abandoned SELECT no longer waits on the connection: the next command never reaches the
  // server, where its answer could go to the wrong reader.
  auto second = imap_find_uid_blocking(blocking, {{}, "INBOX"}, FolderWork::sync, "b@x");
  ASSERT_FALSE(second);
  std::this_thread::sleep_for(200ms);
  int selects = 0;
  for (const auto& line : (*server)->received())
    if (line.find(" SELECT ") != std::string::npos) ++selects;
  EXPECT_EQ(selects, 1) << "a second command went out on the abandoned session";

  // Handed back to the account's pool, the session is dropped rather than kept for the next lease.
  std::promise<bool> usable;
  asio::post(strand, [&] { usable.set_value(session_usable(*session)); });
  EXPECT_FALSE(usable.get_future().get());
  auto actor = std::make_shared<AccountActor>();
  std::promise<void> released;
  asio::post(strand, [&] {
    LeasedSession lease;
    lease.session = std::move(session);
    session.reset();
    release_session(*actor, std::move(lease));
    released.set_value();
  });
  released.get_future().wait();
  EXPECT_TRUE(actor->idle_sessions.lock_ignoring_poison()->empty());
}

}  // namespace
}  // namespace tevra
