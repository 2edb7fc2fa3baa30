// Account tasks started by the real host against Dovecot: the first sync of
// the inbox, mail delivered later seen through IDLE, a bounded stop, reconnection
// after the server dropped the connections, a refused password, a backfill
// asked for through the running account's queue (also while the account is
// offline), a store that runs out of room, and threads opened on the pooled session.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mail/bodies/fetch.h"
#include "mail/accounts/account_commands.h"
#include "mail/accounts/account_store.h"
#include "mail/actor/running_account.h"
#include "mail/auth/credential.h"
#include "mail/host/account_task.h"
#include "mail/host/mail_host.h"
#include "mail/host/task_host.h"
#include "mail/host/thread_bodies.h"
#include "mail/sync/reconcile.h"
#include "peers/async.h"
#include "peers/dovecot.h"
#include "peers/imap_proxy.h"
#include "peers/scripted_imap.h"
#include "platform/secret_backend.h"
#include "support/sample_mail.h"
#include "support/temp_dir.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

std::string raw(const std::string& id, const std::string& subject) {
  return "From: Carol <carol@example.org>\r\nTo: alice@example.test\r\nSubject: " + subject +
         "\r\nDate: Tue, 5 Mar 2024 10:00:00 +0000\r\nMessage-ID: <" + id + ">\r\n\r\nHello\r\n";
}

constexpr test_host::Eventually eventually{20s, 50ms};

// The program's body prefetch: the bodies of several messages fetched together and stored.
boost::asio::awaitable<std::vector<Result<void>>> fetch_real_bodies(
    ImapSession& session, MailStoreHandle store, std::vector<std::pair<std::int64_t, std::uint8_t>> messages,
    std::optional<std::string>& selected) {
  std::vector<BodyRequest> requests;
  for (const auto& [id, priority] : messages) requests.push_back({id, priority});
  auto got = co_await fetch_bodies(std::move(store), std::move(requests), BodySession{session, selected});
  std::vector<Result<void>> out;
  for (auto& r : got) out.push_back(r ? Result<void>{} : fail(fetch_error_text(r.error())));
  co_return out;
}

// The same, held back until the test opens `gate`.
boost::asio::awaitable<std::vector<Result<void>>> fetch_bodies_after(
    std::shared_ptr<std::atomic<bool>> gate, ImapSession& session, MailStoreHandle store,
    std::vector<std::pair<std::int64_t, std::uint8_t>> messages, std::optional<std::string>& selected) {
  boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor);
  while (!gate->load()) {
    wait.expires_after(20ms);
    (void)co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return co_await fetch_real_bodies(session, std::move(store), std::move(messages), selected);
}

// A host whose account task works against a private Dovecot (or, given a port,
// another server on loopback), on a two-thread task pool.
class TaskHost {
  test_host::TaskPool pool_;  // first: it outlives everything that holds its strands (the tasks, the host)

 public:
  explicit TaskHost(const std::string& password = {}, std::optional<std::uint16_t> other_server = std::nullopt) {
    set_secret_backend(make_memory_secret_backend());
    if (other_server) {
      seed("alice@example.test", *other_server, "pw");
    } else {
      auto dv = peers::Dovecot::start({});
      if (!dv) throw std::runtime_error(dv.error());
      dv_ = std::move(*dv);
      seed(dv_->user, dv_->port(), password.empty() ? dv_->password : password);
    }
  }
  ~TaskHost() {
    stop_mail_host_and_wait(host);
    pool_.stop();
    set_secret_backend(make_memory_secret_backend());
  }

  // Points the account at `port` (a proxy before the server, say).
  void seed(const std::string& user, std::uint16_t port, const std::string& password) {
    test_host::seed_account(root.path(), user, port, password);
  }

  Status start(std::chrono::milliseconds pause = 300ms, BodyFetch fetch_body = {}) {
    auto services = std::make_shared<AccountTaskServices>();
    services->hooks.fetch_body = std::move(fetch_body);
    auto& o = services->options;
    o.free_space = free_space;
    o.session.connect_timeout = 5s;
    o.session.read_timeout = 10s;
    o.session.write_timeout = 10s;
    o.tick = 50ms;
    o.wait = pause;
    o.foreground_wait = pause;
    o.backoff = [this](std::uint32_t failures) {
      std::lock_guard lock(backoff_mutex_);
      backoff_counts_.push_back(failures);
      return std::chrono::nanoseconds(backoff_pause);
    };
    auto inner = make_account_task_factory(pool_.io(), services);
    AccountTaskFactory recording = [this, inner](AccountTaskInputs in) {
      auto task = inner(std::move(in));
      tasks.push_back(task);
      return task;
    };
    return start_mail_host(host, root.path(), "u1", nullptr, MailAuthConfig{.keychain_service = "svc"},
                           MailHostServices{.account_tasks = recording, .join_limit = 5000ms});
  }

  std::int64_t scalar(const std::string& sql) {
    auto store = running_mail_store(host);
    if (!store) return -1;
    auto v = (*store)->write()->query_int64(sql);
    return v ? *v : -1;
  }
  std::string text(const std::string& sql) {
    auto store = running_mail_store(host);
    if (!store) return {};
    auto conn = (*store)->write();
    auto st = conn->prepare(sql);
    if (!st) return {};
    auto row = st->step();
    return row && *row ? st->opt_text(0).value_or("NULL") : std::string();
  }
  std::string sync_state() { return text("SELECT sync_state FROM accounts WHERE id = 'acc'"); }
  // The account's running entry, as the commands reach it.
  Result<std::shared_ptr<RunningAccount>> running() {
    return running_account(*as_mail_host(*host.engine.lock_ignoring_poison())->registry, "acc");
  }
  // Drops every connection of the account and opens the inbox, so the main session meets the
  // dropped connection. Answers the account's running entry.
  Result<std::shared_ptr<RunningAccount>> drop_connections_and_open_inbox() {
    if (auto kicked = dv().doveadm({"kick", dv().user}); !kicked) return fail(kicked.error());
    std::this_thread::sleep_for(300ms);
    auto entry = running();
    if (entry) queue_ondemand_sync(**entry, std::string("acc|INBOX"));
    return entry;
  }
  std::int64_t inbox_count() { return scalar("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = 'acc|INBOX'"); }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (;;) {
      auto v = rx.try_recv();
      auto* e = std::get_if<MailEvent>(&v);
      if (!e) {
        if (std::holds_alternative<BroadcastEmpty>(v)) return out;
        continue;
      }
      if (auto* s = std::get_if<SyncStatusEvent>(e)) out.push_back(s->state);
    }
  }
  peers::Dovecot& dv() { return *dv_; }
  // The failure counts the backoff was asked for, one per ended run.
  std::vector<std::uint32_t> backoff_counts() {
    std::lock_guard lock(backoff_mutex_);
    return backoff_counts_;
  }

  std::chrono::milliseconds backoff_pause = 400ms;  // every backoff, whatever the count
  // What the task reads as free space under the mail folder; unset: the disk's own figure.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;

  test::TempDir root;
  std::shared_ptr<MailHostState> shared_host = std::make_shared<MailHostState>();
  MailHostState& host = *shared_host;
  MailEventBus::Receiver rx = host.events->subscribe();
  std::vector<std::shared_ptr<AccountTask>> tasks;

 private:
  std::unique_ptr<peers::Dovecot> dv_;
  std::mutex backoff_mutex_;
  std::vector<std::uint32_t> backoff_counts_;
};

// `n` messages, "m<i>@x" with the subject "Mail <i>".
std::vector<std::string> numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(raw("m" + std::to_string(i) + "@x", "Mail " + std::to_string(i)));
  return out;
}

TEST(AccountTaskDovecot, syncs_the_inbox_sees_new_mail_through_idle_and_stops_in_bound) {
  TaskHost h;
  ASSERT_TRUE(h.dv().add_messages("INBOX", {raw("one@x", "One"), raw("two@x", "Two")}));
  auto proxy = peers::ImapProxy::start(h.dv().port());
  ASSERT_TRUE(proxy) << proxy.error();
  h.seed(h.dv().user, (*proxy)->port(), h.dv().password);
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(eventually([&] { return h.inbox_count() == 2; })) << h.inbox_count();
  ASSERT_TRUE(eventually([&] { return h.sync_state() == "idle"; }));
  EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM mailboxes WHERE account_id = 'acc'"), 6) << "INBOX and five special folders";
  EXPECT_EQ(h.scalar("SELECT push FROM accounts WHERE id = 'acc'"), 1) << "Dovecot announces IDLE";
  const auto seen = h.states();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), "first_sync");
  {
    auto entry = h.running();
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)->actor->connect_failures.load(), 0u);
  }

  // The inbox is watched, never STATUS-polled: only IDLE can bring this in.
  ASSERT_TRUE(h.dv().save("INBOX", raw("three@x", "Three")));
  EXPECT_TRUE(eventually([&] { return h.inbox_count() == 3; }, 15s)) << h.inbox_count();

  // What that cost, over many passes of the loop: each folder opened once by the first pass, and
  // none asked STATUS right after it was synced.
  std::map<std::string, int> opened;
  int polls = 0;
  std::optional<int> main;  // the connection that lists the folders
  for (const auto& [connection, line] : (*proxy)->received()) {
    if (!main && line.find(" LIST ") != std::string::npos) main = connection;
    if (line.find(" STATUS ") != std::string::npos) ++polls;
    if (const auto at = line.find(" SELECT \""); at != std::string::npos && connection == main)
      ++opened[line.substr(at + 9, line.find('"', at + 9) - at - 9)];
  }
  EXPECT_EQ(polls, 0) << "folders just synced were asked STATUS";
  EXPECT_EQ(opened.size(), 6u);
  for (const auto& [folder, times] : opened) EXPECT_EQ(times, 1) << folder;

  ASSERT_EQ(h.tasks.size(), 1u);
  const auto begin = std::chrono::steady_clock::now();
  stop_mail_host_and_wait(h.host);
  EXPECT_TRUE(h.tasks[0]->wait_for(0ms)) << "the task ended within the join limit";
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST(AccountTaskDovecot, reconnects_after_the_server_drops_every_connection) {
  TaskHost h;
  ASSERT_TRUE(h.dv().add_messages("INBOX", {raw("one@x", "One")}));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(eventually([&] { return h.inbox_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return h.sync_state() == "idle"; }));
  (void)h.states();

  ASSERT_TRUE(h.drop_connections_and_open_inbox());
  std::vector<std::string> seen;
  std::string last_error;  // sampled while the backoff lasts; the next run clears it
  ASSERT_TRUE(eventually([&] {
    for (auto& s : h.states()) seen.push_back(s);
    if (auto e = h.text("SELECT last_error FROM accounts WHERE id = 'acc'"); e.starts_with("Connect(")) last_error = e;
    return std::find(seen.begin(), seen.end(), "offline") != seen.end() && !last_error.empty();
  })) << "the failed run is recorded";
  EXPECT_TRUE(last_error.starts_with("Connect(\"imap")) << last_error;
  // A new run follows the backoff and takes in mail that arrived meanwhile.
  ASSERT_TRUE(h.dv().save("INBOX", raw("two@x", "Two")));
  EXPECT_TRUE(eventually([&] { return h.inbox_count() == 2; })) << h.inbox_count();
  EXPECT_TRUE(eventually([&] { return h.sync_state() == "idle"; }));
}

TEST(AccountTaskDovecot, a_message_nested_seventy_levels_deep_does_not_block_the_mailbox) {
  TaskHost h;
  ASSERT_TRUE(h.dv().add_messages("INBOX", {raw("one@x", "One"), raw("two@x", "Two"), test::nested_message(70),
                                            raw("three@x", "Three"), raw("four@x", "Four")}));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(eventually([&] { return h.inbox_count() == 5; })) << h.inbox_count();
  ASSERT_TRUE(eventually([&] { return h.sync_state() == "idle"; }));
  EXPECT_EQ(h.text("SELECT subject FROM messages WHERE message_id = 'deep@x'"), "Deep");
  const auto seen = h.states();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "offline"), 0) << "the account stays connected";
  EXPECT_TRUE(h.backoff_counts().empty()) << "no run ended";
}

TEST(AccountTaskDovecot, a_server_failing_the_same_way_after_each_login_is_retried_ever_more_slowly) {
  // Logs in, then drops the connection at the first command, every time.
  auto server = peers::ScriptedImap::start(
      R"([{"send": "* OK hi"}, {"expect": "\\S+ LOGIN .*"}, {"send": "{tag} OK"}, {"expect": "\\S+ CAPABILITY"},)"
      R"( {"send": "* CAPABILITY IMAP4rev1 IDLE"}, {"send": "{tag} OK"}, {"expect": "\\S+ .*"},)"
      R"( {"send": "* BYE going away"}, {"close": true}])");
  ASSERT_TRUE(server) << server.error();
  TaskHost h({}, (*server)->port());
  h.backoff_pause = 50ms;
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(eventually([&] { return h.backoff_counts().size() >= 7; })) << h.backoff_counts().size();
  const auto counts = h.backoff_counts();
  // The first retries keep the pace of a dropped working connection, then each
  // repeat counts like a failed connect (so 5 minutes see about ten logins).
  EXPECT_EQ(std::vector<std::uint32_t>(counts.begin(), counts.begin() + 7),
            (std::vector<std::uint32_t>{0, 0, 0, 1, 2, 3, 4}));
  const auto lines = (*server)->received();
  EXPECT_GE(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(" LOGIN ") != std::string::npos; }), 7);
}

TEST(AccountTaskDovecot, a_refused_password_marks_reconnect_and_ends_the_task) {
  TaskHost h("wrong password");
  ASSERT_TRUE(h.start());
  ASSERT_EQ(h.tasks.size(), 1u);
  ASSERT_TRUE(h.tasks[0]->wait_for(20s)) << "the task ends by itself";
  EXPECT_EQ(h.text("SELECT sync_state || '/' || last_error FROM accounts WHERE id = 'acc'"), "reconnect/reconnect");
  const auto seen = h.states();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "reconnect"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "offline"), 0);
}

TEST(AccountTaskDovecot, a_queued_backfill_fetches_the_rest_of_the_window) {
  TaskHost h;
  ASSERT_TRUE(h.dv().add_messages("INBOX", numbered(230)));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(eventually([&] { return h.inbox_count() == 200; })) << "the first pass takes the newest batch";
  ASSERT_TRUE(eventually([&] { return h.sync_state() == "idle"; }));
  EXPECT_EQ(h.text("SELECT backfill_state FROM mailboxes WHERE id = 'acc|INBOX'"), "pending");
  (void)h.states();
  {
    auto entry = h.running();
    ASSERT_TRUE(entry);
    ASSERT_TRUE(queue_ondemand_sync(**entry, std::nullopt));
  }
  ASSERT_TRUE(eventually([&] { return h.inbox_count() == 230; })) << h.inbox_count();
  EXPECT_TRUE(eventually([&] { return h.text("SELECT backfill_state FROM mailboxes WHERE id = 'acc|INBOX'") == "done"; }));
  EXPECT_TRUE(eventually([&] { return h.sync_state() == "idle"; }));
  const auto seen = h.states();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "backfilling"), seen.end());
}

// Older mail asked for while the account is offline (its run failed, the next one waits out the
// back-off) is kept by the account and fetched by the next run, once the server answers again.
TEST(AccountTaskDovecot, a_backfill_asked_while_offline_runs_once_the_account_is_back) {
  TaskHost h;
  h.backoff_pause = 5s;
  ASSERT_TRUE(h.dv().add_messages("INBOX", numbered(230)));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(eventually([&] { return h.inbox_count() == 200; })) << "the first pass takes the newest batch";
  ASSERT_TRUE(eventually([&] { return h.sync_state() == "idle"; }));
  (void)h.states();

  auto entry = h.drop_connections_and_open_inbox();
  ASSERT_TRUE(entry) << entry.error();
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    for (auto& s : h.states()) seen.push_back(s);
    return std::find(seen.begin(), seen.end(), "offline") != seen.end();
  })) << "the run ends on the dropped connection";
  queue_ondemand_sync(**entry, std::nullopt);
  ASSERT_EQ(h.sync_state(), "offline") << "asked while offline";

  EXPECT_TRUE(eventually([&] { return h.inbox_count() == 230; }, 60s)) << h.inbox_count();
  EXPECT_TRUE(eventually([&] { return h.text("SELECT backfill_state FROM mailboxes WHERE id = 'acc|INBOX'") == "done"; }));
}

// A backfill saves its floor under the mailbox's claim: while a sync pass holds the claim (here the
// test holds it), the batch is stored but the cursor waits, so the pass cannot write back an older one.
TEST(AccountTaskDovecot, a_backfill_saves_its_floor_only_under_the_mailbox_claim) {
  TaskHost h;
  ASSERT_TRUE(h.dv().add_messages("INBOX", numbered(230)));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(eventually([&] { return h.inbox_count() == 200; }));
  ASSERT_TRUE(eventually([&] { return h.text("SELECT backfill_state FROM mailboxes WHERE id = 'acc|INBOX'") == "pending"; }));
  const std::string floor = h.text("SELECT floor_uid FROM mailboxes WHERE id = 'acc|INBOX'");

  peers::AsyncRunner run;
  auto take = []() -> boost::asio::awaitable<std::optional<MailboxClaim>> {
    auto c = co_await claim_mailbox("acc|INBOX");
    if (!c) co_return std::nullopt;
    co_return std::move(*c);
  };
  std::optional<MailboxClaim> claim = run(take());
  ASSERT_TRUE(claim);
  {
    auto entry = h.running();
    ASSERT_TRUE(entry);
    ASSERT_TRUE(queue_ondemand_sync(**entry, std::nullopt));
  }
  ASSERT_TRUE(eventually([&] { return h.inbox_count() == 230; })) << "the batch is stored meanwhile";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.text("SELECT backfill_state FROM mailboxes WHERE id = 'acc|INBOX'"), "pending");
  EXPECT_EQ(h.text("SELECT floor_uid FROM mailboxes WHERE id = 'acc|INBOX'"), floor) << "saved outside the claim";

  claim.reset();  // releases the claim
  EXPECT_TRUE(eventually([&] { return h.text("SELECT backfill_state FROM mailboxes WHERE id = 'acc|INBOX'") == "done"; }));
  EXPECT_NE(h.text("SELECT floor_uid FROM mailboxes WHERE id = 'acc|INBOX'"), floor);
}

// The store stops growing in the middle of a backfill (the engine's page limit refuses the writes
// with the very error a full disk gives; the program's own test fills a real disk): the account
// says so in words and keeps saying it, even where the store could not record it, leaves no
// message half-stored, and once there is room takes the backfill up again by itself.
TEST(AccountTaskDovecot, a_store_without_room_stops_the_account_in_words_until_room_returns) {
  TaskHost h;
  std::atomic<std::uint64_t> free{4096};
  h.free_space = [&free](const std::filesystem::path&) { return std::optional<std::uint64_t>(free.load()); };
  ASSERT_TRUE(h.dv().add_messages("INBOX", numbered(1200)));
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(eventually([&] { return h.inbox_count() == 200; })) << h.inbox_count();
  ASSERT_TRUE(eventually([&] { return h.sync_state() == "idle"; }));
  auto store = running_mail_store(h.host);
  ASSERT_TRUE(store);
  auto limit = [&](const std::string& pages) { return (*store)->write()->exec("PRAGMA max_page_count = " + pages); };
  ASSERT_TRUE(limit(std::to_string(h.scalar("PRAGMA page_count"))));
  (void)h.states();
  {
    auto entry = h.running();
    ASSERT_TRUE(entry);
    ASSERT_TRUE(queue_ondemand_sync(**entry, std::nullopt));
  }
  auto answered = [&]() -> Json {
    auto list = list_accounts_json(h.host);
    return list && list->size() == 1 ? (*list)[0] : Json();
  };
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    for (auto& s : h.states()) seen.push_back(s);
    return std::find(seen.begin(), seen.end(), "error") != seen.end();
  })) << "the account says it stopped";
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "offline"), 0) << "the server was never the trouble";
  const Json said = answered();
  EXPECT_EQ(said.value("syncState", ""), "error");
  const std::string words = said.value("lastError", "");
  EXPECT_TRUE(words.starts_with("The disk is full: ")) << words;
  EXPECT_NE(words.find((*store)->folder.string()), std::string::npos) << words;
  EXPECT_NE(words.find("database or disk is full"), std::string::npos) << words;
  // Every header chunk went in whole or not at all.
  const std::int64_t stored = h.inbox_count();
  EXPECT_LT(stored, 1200);
  EXPECT_EQ(stored % 100, 0) << stored;
  EXPECT_EQ(h.scalar("SELECT COUNT(*) FROM messages"), stored);

  // The words stand while there is no room, also where the store lost them (as a full disk may).
  ASSERT_TRUE((*store)->write()->exec("UPDATE accounts SET sync_state = 'idle', last_error = NULL WHERE id = 'acc'"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(answered().value("syncState", ""), "error");
  EXPECT_EQ(answered().value("lastError", ""), words);
  EXPECT_TRUE(h.states().empty()) << "no retry while nothing changed";

  ASSERT_TRUE(limit("1073741823"));
  free = 64u << 20;
  EXPECT_TRUE(eventually([&] { return h.inbox_count() == 1200; }, 60s)) << h.inbox_count();
  EXPECT_TRUE(eventually([&] { return answered().value("syncState", "") == "idle"; }));
  EXPECT_TRUE(answered()["lastError"].is_null()) << answered().dump();
  EXPECT_EQ(h.text("SELECT backfill_state FROM mailboxes WHERE id = 'acc|INBOX'"), "done");
  EXPECT_EQ(h.text("PRAGMA integrity_check"), "ok");
}

// Bodies come in batches, one after the other: the pause between loop
// iterations (a minute here) does not hold back the rest of the prefetch, and
// the batches fetch from the inbox the session has open instead of opening it
// again each time (which costs a large mailbox's server a third of a second).
TEST(AccountTaskDovecot, prefetch_fetches_every_body_without_waiting_out_the_pause) {
  TaskHost h;
  std::vector<std::string> many;
  for (int i = 0; i < 90; ++i) many.push_back(raw("b" + std::to_string(i) + "@x", "Body " + std::to_string(i)));
  ASSERT_TRUE(h.dv().add_messages("INBOX", many));
  auto proxy = peers::ImapProxy::start(h.dv().port());
  ASSERT_TRUE(proxy) << proxy.error();
  h.seed(h.dv().user, (*proxy)->port(), h.dv().password);
  ASSERT_TRUE(h.start(60s, fetch_real_bodies));
  ASSERT_TRUE(eventually([&] { return h.scalar("SELECT COUNT(*) FROM messages") == 90; }));
  EXPECT_TRUE(eventually([&] { return h.scalar("SELECT COUNT(*) FROM messages WHERE body_state = 'none'") == 0; }, 30s))
      << h.scalar("SELECT COUNT(*) FROM messages WHERE body_state = 'none'") << " bodies still missing";
  // Once a connection has fetched its first batch of bodies, it fetches the others without reopening the inbox.
  std::map<int, int> reopened;  // connection → mailboxes opened after its first batch
  for (const auto& [connection, line] : (*proxy)->received()) {
    const bool batch = line.find(" UID FETCH ") != std::string::npos && line.find("BODY.PEEK[TEXT]") != std::string::npos;
    const bool opens = line.find(" EXAMINE ") != std::string::npos || line.find(" SELECT ") != std::string::npos;
    if (batch && !reopened.contains(connection)) reopened[connection] = 0;
    if (opens && reopened.contains(connection)) ++reopened[connection];
  }
  ASSERT_FALSE(reopened.empty()) << "no batch of bodies went through the proxy";
  for (const auto& [connection, times] : reopened)
    EXPECT_LE(times, 1) << "connection " << connection << " opened the inbox again for the batches";
}

// Threads opened one after the other from the inbox fetch their bodies on the pooled session, which
// keeps the inbox open between them: one EXAMINE for both.
TEST(AccountTaskDovecot, threads_opened_in_a_row_from_one_folder_open_it_once) {
  peers::AsyncRunner run;  // first, so the pooled session's connection closes before its context goes
  TaskHost h;
  ASSERT_TRUE(h.dv().add_messages("INBOX", {raw("one@x", "One"), raw("two@x", "Two")}));
  auto proxy = peers::ImapProxy::start(h.dv().port());
  ASSERT_TRUE(proxy) << proxy.error();
  h.seed(h.dv().user, (*proxy)->port(), h.dv().password);
  ASSERT_TRUE(h.start(60s));  // no prefetch: the bodies wait for the threads to be opened
  ASSERT_TRUE(eventually([&] { return h.inbox_count() == 2; }));
  for (const char* id : {"one@x", "two@x"}) {
    const std::string thread = h.text("SELECT thread_id FROM messages WHERE message_id = '" + std::string(id) + "'");
    run(fetch_thread_bodies(h.shared_host, fetch_real_bodies, "acc", thread));
    EXPECT_EQ(h.text("SELECT body_state FROM messages WHERE message_id = '" + std::string(id) + "'"), "full") << id;
  }
  std::vector<std::string> examines;
  for (const auto& [connection, line] : (*proxy)->received())
    if (line.find(" EXAMINE ") != std::string::npos) examines.push_back(std::to_string(connection) + " " + line);
  EXPECT_EQ(examines.size(), 1u) << testing::PrintToString(examines);
}

// Bodies the prefetch can't store for lack of room stop the account the same way, and are not
// written off: once there is room every one of them comes in.
TEST(AccountTaskDovecot, bodies_without_room_stop_the_account_and_come_in_once_room_returns) {
  TaskHost h;
  std::atomic<std::uint64_t> free{4096};
  h.free_space = [&free](const std::filesystem::path&) { return std::optional<std::uint64_t>(free.load()); };
  const std::string text(20000, 'b');
  std::vector<std::string> many;
  for (int i = 0; i < 60; ++i)
    many.push_back("From: Carol <carol@example.org>\r\nTo: alice@example.test\r\nSubject: Body " + std::to_string(i) +
                   "\r\nDate: Tue, 5 Mar 2024 10:00:00 +0000\r\nMessage-ID: <b" + std::to_string(i) + "@x>\r\n\r\n" +
                   text + "\r\n");
  ASSERT_TRUE(h.dv().add_messages("INBOX", many));
  auto gate = std::make_shared<std::atomic<bool>>(false);
  BodyFetch gated = [gate](ImapSession& session, MailStoreHandle store,
                           std::vector<std::pair<std::int64_t, std::uint8_t>> messages,
                           std::optional<std::string>& selected) {
    return fetch_bodies_after(gate, session, std::move(store), std::move(messages), selected);
  };
  ASSERT_TRUE(h.start(300ms, gated));
  ASSERT_TRUE(eventually([&] { return h.inbox_count() == 60; }));
  auto store = running_mail_store(h.host);
  ASSERT_TRUE(store);
  auto limit = [&](const std::string& pages) { return (*store)->write()->exec("PRAGMA max_page_count = " + pages); };
  ASSERT_TRUE(limit(std::to_string(h.scalar("PRAGMA page_count"))));
  (void)h.states();
  *gate = true;

  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    for (auto& s : h.states()) seen.push_back(s);
    return std::find(seen.begin(), seen.end(), "error") != seen.end();
  })) << "the account says it stopped";
  auto list = list_accounts_json(h.host);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_TRUE((*list)[0].value("lastError", "").starts_with("The disk is full: ")) << list->dump();
  EXPECT_GT(h.scalar("SELECT COUNT(*) FROM messages WHERE body_state = 'none'"), 0);

  ASSERT_TRUE(limit("1073741823"));
  free = 64u << 20;
  EXPECT_TRUE(eventually([&] { return h.scalar("SELECT COUNT(*) FROM messages WHERE body_state = 'none'") == 0; }, 30s))
      << h.scalar("SELECT COUNT(*) FROM messages WHERE body_state = 'none'") << " bodies still missing";
  list = list_accounts_json(h.host);
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_TRUE((*list)[0]["lastError"].is_null()) << list->dump();
}

}  // namespace
}  // namespace tevra
