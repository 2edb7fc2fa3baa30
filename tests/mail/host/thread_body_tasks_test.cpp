// Opening a thread whose bodies are missing: one task per thread, newest
// first, vanished messages skipped, any other failure ending the task with the
// "[mail] open" line and no event; the session goes back to the pool only
// after a task that went well.
#include <gtest/gtest.h>

#include <map>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "mail/actor/running_account.h"
#include "mail/host/mail_host.h"
#include "mail/host/thread_bodies.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the body fetch was asked for, and how it answers: an id listed in
// `errors` fails with that text, any other is stored as fetched.
struct FetchScript {
  std::vector<std::int64_t> asked;
  std::map<std::int64_t, std::string> errors;
};

asio::awaitable<std::vector<Result<void>>> scripted_fetch(std::shared_ptr<FetchScript> script, MailStoreHandle store,
                                                          std::vector<std::pair<std::int64_t, std::uint8_t>> messages) {
  std::vector<Result<void>> out;
  for (const auto& [id, section] : messages) {
    script->asked.push_back(id);
    if (auto e = script->errors.find(id); e != script->errors.end()) {
      out.push_back(fail(e->second));
      continue;
    }
    store->write()->exec("UPDATE messages SET body_state = 'full' WHERE id = " + std::to_string(id)).value();
    out.push_back({});
  }
  co_return out;
}

class ThreadBodyTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.account("acc", "me@example.org");
    inbox = fx.mailbox("acc", "INBOX", "inbox");
    auto engine = std::make_shared<MailHost>();
    engine->user_id = "u";
    engine->folder = fx.folder();
    engine->store = fx.handle();
    install_mail_engine(*host, engine);
    entry = std::make_shared<RunningAccount>();
    entry->context = std::make_shared<AccountContext>();
    entry->actor = std::make_shared<AccountActor>();
    entry->actor->load_credential = []() -> asio::awaitable<std::expected<LoginSecret, ReauthReason>> {
      co_return LoginSecret{LoginKind::Password, "me@example.org", "pw"};
    };
    // A pooled session: nothing here connects.
    entry->actor->idle_sessions.lock_ignoring_poison()->push_back(ImapSession{});
    (*engine->registry->running.lock_ignoring_poison())["acc"] = entry;
    rx.emplace(host->events->subscribe());
  }

  std::int64_t message(const std::string& thread, std::int64_t date_ms, const std::string& body_state = "none") {
    return fx.message({.account = "acc", .thread = thread, .mailboxes = {inbox}, .date_ms = date_ms,
                       .body_state = body_state});
  }

  BodyFetch fetch() {
    return [script = script](ImapSession&, MailStoreHandle store, std::vector<std::pair<std::int64_t, std::uint8_t>> m,
                             std::optional<std::string>&) { return scripted_fetch(script, std::move(store), std::move(m)); };
  }

  void open(const std::string& account, const std::string& thread) {
    spawn_thread_body_fetch(host, fetch(), io.get_executor(), account, thread);
  }

  // Runs the spawned tasks to their end (bounded) and returns their standard-error lines.
  std::string run_tasks() {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 100 && !io.stopped(); ++i) io.run_for(100ms);
    io.restart();
    return testing::internal::GetCapturedStderr();
  }

  // The thread ids of the threads_changed events sent so far.
  std::vector<std::vector<std::string>> changed_events() {
    std::vector<std::vector<std::string>> out;
    for (;;) {
      auto got = rx->try_recv();
      if (!std::holds_alternative<MailEvent>(got)) break;
      if (auto* t = std::get_if<ThreadsChangedEvent>(&std::get<MailEvent>(got))) out.push_back(t->thread_ids);
    }
    return out;
  }

  std::size_t pooled() { return entry->actor->idle_sessions.lock_ignoring_poison()->size(); }

  test::MailFixture fx;
  std::string inbox;
  std::shared_ptr<MailHostState> host = std::make_shared<MailHostState>();
  std::shared_ptr<RunningAccount> entry;
  std::shared_ptr<FetchScript> script = std::make_shared<FetchScript>();
  std::optional<MailEventBus::Receiver> rx;
  asio::io_context io;
};

TEST_F(ThreadBodyTasks, missing_bodies_come_newest_first_and_the_page_hears_once) {
  const auto old = message("t", 1000);
  const auto newest = message("t", 3000);
  const auto middle = message("t", 2000);
  message("t", 4000, "full");
  message("other", 5000);
  open("acc", "t");
  EXPECT_EQ(run_tasks(), "");
  EXPECT_EQ(script->asked, (std::vector<std::int64_t>{newest, middle, old}));
  EXPECT_EQ(changed_events(), (std::vector<std::vector<std::string>>{{"t"}}));
  EXPECT_EQ(pooled(), 1u) << "the session went back to the pool";
  EXPECT_EQ(free_permits(*entry->actor), kPoolSessions);

  // Nothing left to fetch: no fetch, no event.
  script->asked.clear();
  open("acc", "t");
  EXPECT_EQ(run_tasks(), "");
  EXPECT_TRUE(script->asked.empty());
  EXPECT_TRUE(changed_events().empty());
}

TEST_F(ThreadBodyTasks, one_task_per_thread_until_it_ends) {
  const auto a = message("t", 1000);
  const auto b = message("t", 2000);
  // Three openings before the first task has run: one task.
  open("acc", "t");
  open("acc", "t");
  open("acc", "t");
  EXPECT_EQ(run_tasks(), "");
  EXPECT_EQ(script->asked, (std::vector<std::int64_t>{b, a}));
  EXPECT_EQ(changed_events().size(), 1u);
  // Once it has ended, the next opening starts a new one.
  fx.exec("UPDATE messages SET body_state = 'none' WHERE id = " + std::to_string(a));
  open("acc", "t");
  EXPECT_EQ(run_tasks(), "");
  EXPECT_EQ(script->asked, (std::vector<std::int64_t>{b, a, a}));
}

TEST_F(ThreadBodyTasks, failures_of_the_fetch) {
  struct Case {
    const char* what;
    std::string thread;
    std::string account;
    std::vector<std::string> errors;  // per message, newest first; empty: fetched
    std::size_t asked;                // fetches asked for
    std::string line;                 // the standard-error line, empty for none
    bool event;
    std::size_t pooled;               // sessions in the pool afterwards
  };
  const Case cases[] = {
      {"a vanished message is skipped", "t1", "acc", {"", "message not found", ""}, 3, "", true, 1},
      {"a vanished message alone", "t2", "acc", {"message not found"}, 1, "", false, 1},
      {"another error ends the task", "t3", "acc", {"", "unavailable offline: gone", ""}, 2,
       "[mail] open t3: unavailable offline: gone\n", false, 0},
      {"the account does not run", "t4", "other", {"", ""}, 0, "[mail] open t4: account_not_running\n", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    script->asked.clear();
    script->errors.clear();
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      ids.push_back(message(c.thread, 10000 - static_cast<std::int64_t>(i)));
      if (!c.errors[i].empty()) script->errors[ids.back()] = c.errors[i];
    }
    open(c.account, c.thread);
    EXPECT_EQ(run_tasks(), c.line);
    EXPECT_EQ(script->asked, std::vector<std::int64_t>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(c.asked)));
    EXPECT_EQ(changed_events().size(), c.event ? 1u : 0u);
    EXPECT_EQ(pooled(), c.pooled);
    EXPECT_EQ(free_permits(*entry->actor), kPoolSessions) << "the permit is free again";
    // Bodies stored before a failure stay stored.
    if (c.asked > 0 && c.errors[0].empty())
      EXPECT_EQ(fx.scalar_text("SELECT body_state FROM messages WHERE id = " + std::to_string(ids[0])), "full");
    if (pooled() == 0) entry->actor->idle_sessions.lock_ignoring_poison()->push_back(ImapSession{});
  }
}

}  // namespace
}  // namespace tevra
