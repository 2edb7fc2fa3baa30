// The task that fetches an opened thread's missing bodies: which messages it asks for, what a
// failure of one of them costs, and when the page hears of the thread.
#include "mail/host/thread_bodies.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "mail/actor/account_actor.h"
#include "mail/actor/running_account.h"
#include "mail/bodies/body_misses.h"
#include "mail/bodies/body_types.h"
#include "mail/host/mail_host.h"
#include "support/mail_fixture.h"
#include "support/temp_dir.h"

namespace tevra {
namespace {

namespace asio = boost::asio;

// A running host with account "acc", whose pool holds one session (no connection: the fetch is the test's).
class OpenThread {
 public:
  OpenThread() {
    if (!start_mail_host(*host, root.path(), "u", nullptr, MailAuthConfig{})) throw std::runtime_error("host");
    fx.emplace(*running_mail_store(*host));
    fx->account("acc");
    inbox = fx->mailbox("acc", "INBOX", "inbox");
    account->actor = std::make_shared<AccountActor>();
    account->actor->account_id = "acc";
    account->actor->load_credential = []() -> asio::awaitable<std::expected<LoginSecret, ReauthReason>> {
      co_return LoginSecret{LoginKind::Password, "u", "p"};
    };
    account->actor->idle_sessions.lock_ignoring_poison()->push_back(ImapSession{});
    auto slot = host->engine.lock_ignoring_poison();
    MailHost* running = as_mail_host(*slot);
    if (!running) throw std::runtime_error("no host");
    running->registry->running.lock_ignoring_poison()->emplace("acc", account);
  }
  ~OpenThread() { stop_mail_host(*host); }

  // Runs the task for thread "t1" with a fetch that answers each id from `answers` (ok when absent).
  void open(const std::map<std::int64_t, std::string>& answers = {}) {
    BodyFetch fetch = [this, answers](ImapSession&, MailStoreHandle,
                                      std::vector<std::pair<std::int64_t, std::uint8_t>> ids,
                                      std::optional<std::string>&) -> asio::awaitable<std::vector<Result<void>>> {
      std::vector<Result<void>> out;
      for (const auto& [id, priority] : ids) {
        asked.push_back(id);
        auto it = answers.find(id);
        out.push_back(it == answers.end() ? Result<void>{} : Result<void>(fail(it->second)));
      }
      co_return out;
    };
    asio::io_context io;
    auto done = asio::co_spawn(io, fetch_thread_bodies(host, fetch, "acc", "t1"), asio::use_future);
    io.run_for(std::chrono::seconds(20));
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) throw std::runtime_error("open hung");
  }

  // Whether the page was told that thread "t1" changed.
  bool named() {
    for (;;) {
      auto v = rx.try_recv();
      if (std::holds_alternative<BroadcastEmpty>(v)) return false;
      auto* e = std::get_if<MailEvent>(&v);
      if (!e) continue;
      if (auto* t = std::get_if<ThreadsChangedEvent>(e); t && t->view_keys.empty() &&
                                                          t->thread_ids == std::vector<std::string>{"t1"})
        return true;
    }
  }
  std::size_t pooled() { return account->actor->idle_sessions.lock_ignoring_poison()->size(); }

  test::TempDir root;
  std::shared_ptr<MailHostState> host = std::make_shared<MailHostState>();
  MailEventBus::Receiver rx = host->events->subscribe();
  std::optional<test::MailFixture> fx;
  std::string inbox;
  std::shared_ptr<RunningAccount> account = std::make_shared<RunningAccount>();
  std::vector<std::int64_t> asked;
};

TEST(ThreadBodies, FetchesOnlyTheAccountsShownMessagesStillWithoutABody) {
  OpenThread t;
  t.fx->account("other");
  const auto other_box = t.fx->mailbox("other", "INBOX", "inbox");
  const auto wanted = t.fx->message({.account = "acc", .thread = "t1", .mailboxes = {t.inbox}, .date_ms = 30});
  const auto older = t.fx->message({.account = "acc", .thread = "t1", .mailboxes = {t.inbox}, .date_ms = 10,
                                    .body_state = "evicted"});
  // Not for this task: a hidden (deleted) message, one of another account under the
  // same thread id, and bodies already stored in full or as far as they are ever fetched.
  t.fx->message({.account = "acc", .thread = "t1", .mailboxes = {t.inbox}, .date_ms = 40, .flags = 16});
  t.fx->message({.account = "other", .thread = "t1", .mailboxes = {other_box}, .date_ms = 50});
  t.fx->message({.account = "acc", .thread = "t1", .mailboxes = {t.inbox}, .date_ms = 20, .body_state = "full"});
  t.fx->message({.account = "acc", .thread = "t1", .mailboxes = {t.inbox}, .date_ms = 25, .body_state = "partial"});
  t.open();
  EXPECT_EQ(t.asked, (std::vector<std::int64_t>{wanted, older}));
  EXPECT_TRUE(t.named());
}

// What the opening of a thread of two messages without their bodies comes to, by what the fetch
// answers for each: which it asked for, whether the page hears of the thread, and whether the
// session went back to the pool.
TEST(ThreadBodies, AMessageTheServerDidNotSendCostsOnlyItself) {
  struct Case {
    const char* what;
    std::string newer, older;  // the fetch's answer for each ("" ok)
    int asked;
    bool named;
    std::size_t pooled;
  };
  const Case cases[] = {
      {"both stored", "", "", 2, true, 1},
      {"the newer not sent, the older stored", "not sent by the server: uid 402 not on server", "", 2, true, 1},
      // Nothing came, but the page hears why: it shows the reasons.
      {"neither sent", "not sent by the server: uid 402 not on server",
       "not sent by the server: imap:no response: refused", 2, true, 1},
      {"the newer gone from the store", "message not found", "", 2, true, 1},
      // The server answered, but not in a way the fetch could use: the connection is sound.
      {"the newer failed, the older stored", "fetch failed: imap:bad response: Error in IMAP command", "", 2, true, 1},
      // The connection failed: the rest waits for the next opening, the session is dropped.
      {"the newer offline", "unavailable offline: imap:connection lost", "", 1, true, 0},
      {"the newer stored, then the connection failed", "", "unavailable offline: imap:connection lost", 2, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenThread t;
    const auto newer = t.fx->message({.account = "acc", .thread = "t1", .mailboxes = {t.inbox}, .date_ms = 30});
    const auto older = t.fx->message({.account = "acc", .thread = "t1", .mailboxes = {t.inbox}, .date_ms = 10});
    std::map<std::int64_t, std::string> answers;
    if (!c.newer.empty()) answers[newer] = c.newer;
    if (!c.older.empty()) answers[older] = c.older;
    t.open(answers);
    EXPECT_EQ(static_cast<int>(t.asked.size()), c.asked);
    EXPECT_EQ(t.named(), c.named);
    EXPECT_EQ(t.pooled(), c.pooled);
  }
}

// Why each body is missing is kept for the reader's answer, as the opening found it: the page hears
// of a new reason, but not of the same one again (its re-read opens the thread again), and a body
// that comes forgets its reason.
TEST(ThreadBodies, WhyABodyIsMissingIsKeptAndTheNewsOfItToldOnce) {
  OpenThread t;
  const auto newer = t.fx->message({.account = "acc", .thread = "t1", .mailboxes = {t.inbox}, .date_ms = 30});
  const auto older = t.fx->message({.account = "acc", .thread = "t1", .mailboxes = {t.inbox}, .date_ms = 10});
  BodyMisses& misses = *(*running_mail_engine(*t.host))->body_misses;
  const auto reason = [&](std::int64_t id) {
    auto m = misses.find(id);
    return m ? std::string(body_miss_text(m->reason)) : std::string("-");
  };
  struct Round {
    const char* what;
    std::string newer, older;  // the fetch's answers ("" ok)
    bool named;
    std::string newer_reason, older_reason;
  };
  const Round rounds[] = {
      {"kept back, and gone", "not sent by the server: uid 402 not on server",
       "gone from the server: uid 401 not on server", true, "not_sent", "gone"},
      {"the same again: no news", "not sent by the server: uid 402 not on server",
       "gone from the server: uid 401 not on server", false, "not_sent", "gone"},
      {"the newer comes, the older is refused", "", "not sent by the server: imap:no response: refused", true, "-",
       "not_sent"},
      // The session is dropped with the connection: the pool's only one.
      {"the connection failed at the first: both offline", "unavailable offline: imap:connection lost", "", true,
       "offline", "offline"},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.what);
    std::map<std::int64_t, std::string> answers;
    if (!r.newer.empty()) answers[newer] = r.newer;
    if (!r.older.empty()) answers[older] = r.older;
    t.open(answers);
    EXPECT_EQ(t.named(), r.named);
    EXPECT_EQ(reason(newer), r.newer_reason);
    EXPECT_EQ(reason(older), r.older_reason);
  }
  t.account->actor->idle_sessions.lock_ignoring_poison()->push_back(ImapSession{});
  t.open({});
  EXPECT_EQ(reason(newer), "-") << "a stored body forgets its reason";
  EXPECT_EQ(reason(older), "-") << "a stored body forgets its reason";
}

// A message whose own body fetch ended the session costs that session alone: the opening asks for
// no other body on a new one (the account's prefetch takes them up), and the message waits its own
// delay, its words said at once, with no session taken; once the delay has passed it is asked again.
TEST(ThreadBodies, AMessageWhoseFetchEndedTheSessionCostsOneSessionAndWaitsItsOwnDelay) {
  struct Case {
    const char* what;
    MessagePace pace;
    std::vector<int> asked_again;  // of the messages (0 the newer, 1 the older), at the second opening
  };
  const Case cases[] = {
      {"while it waits: only the other is asked", {3'600'000, 3'600'000}, {1}},
      {"once its delay has passed: asked again, first, ending the opening again", {1, 1}, {0}},
  };
  const std::string broke = fetch_error_text(FetchError::broke("INBOX: imap:connection lost"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenThread t;
    // A second pooled session, which the opening must not take once the newer's fetch ended the first.
    t.account->actor->idle_sessions.lock_ignoring_poison()->push_back(ImapSession{});
    t.account->context = std::make_shared<AccountContext>();
    t.account->context->message_breaks = std::make_shared<MessageBreaks>(c.pace);
    const std::int64_t ids[] = {t.fx->message({.account = "acc", .thread = "t1", .mailboxes = {t.inbox}, .date_ms = 30}),
                                t.fx->message({.account = "acc", .thread = "t1", .mailboxes = {t.inbox}, .date_ms = 10})};
    BodyMisses& misses = *(*running_mail_engine(*t.host))->body_misses;
    t.open({{ids[0], broke}});
    EXPECT_EQ(t.asked, (std::vector<std::int64_t>{ids[0]})) << "another body was asked for on a new session";
    EXPECT_EQ(t.pooled(), 1u) << "a second session was taken";
    ASSERT_TRUE(misses.find(ids[0]));
    EXPECT_EQ(body_miss_text(misses.find(ids[0])->reason), "not_sent");
    ASSERT_TRUE(misses.find(ids[1])) << "the body left for the prefetch is not said to be missing";
    {
      auto queue = t.account->prefetch_queue.lock_ignoring_poison();
      auto next = queue->pop();
      ASSERT_TRUE(next) << "the body left is not queued for the prefetch";
      EXPECT_EQ(next->id, ids[1]);
      EXPECT_EQ(next->priority, kPrefetchVisible);
    }
    EXPECT_TRUE(t.named());

    std::this_thread::sleep_for(std::chrono::milliseconds(c.pace.first_ms < 1000 ? 20 : 0));
    t.asked.clear();
    t.open({{ids[0], broke}});
    std::vector<std::int64_t> again;
    for (const int i : c.asked_again) again.push_back(ids[i]);
    EXPECT_EQ(t.asked, again);
    EXPECT_EQ(body_miss_text(misses.find(ids[0])->reason), "not_sent");
  }
}

// The prefetch may store the bodies between the page's reading of the thread and this task's look:
// the page, which waits for them, still hears of the thread.
TEST(ThreadBodies, BodiesStoredMeanwhileStillNameTheThreadToThePage) {
  OpenThread t;
  t.fx->message({.account = "acc", .thread = "t1", .mailboxes = {t.inbox}, .date_ms = 30, .body_state = "full"});
  t.open();
  EXPECT_TRUE(t.asked.empty());
  EXPECT_TRUE(t.named());
  EXPECT_EQ(t.pooled(), 1u);
}

}  // namespace
}  // namespace tevra
