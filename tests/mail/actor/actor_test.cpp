// The account actor's pure parts: error renderings, the password-refusal test,
// the session pool's permits, the registry entry's queues and their take-over by a
// restarted task, and the state writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "mail/actor/account_actor.h"
#include "mail/actor/running_account.h"
#include "mail/host/mail_host.h"
#include "peers/async.h"
#include <boost/asio/co_spawn.hpp>
#include "support/mail_fixture.h"

namespace tevra {
namespace {

TEST(AccountActor, session_errors_render_with_escaped_payloads) {
  const std::vector<std::pair<SessionError, std::string>> cases = {
      {SessionErrorConnect{"imap_connect_timeout"}, "Connect(\"imap_connect_timeout\")"},
      {SessionErrorConnect{"say \"hi\" \\ now"}, "Connect(\"say \\\"hi\\\" \\\\ now\")"},
      {SessionErrorConnect{"a\nb\rc\td\x01"}, "Connect(\"a\\nb\\rc\\td\\u{1}\")"},
      {SessionErrorAuth{ReauthReconnect{}}, "Auth(Reconnect)"},
      {SessionErrorAuth{ReauthMissingSecret{}}, "Auth(MissingSecret)"},
      {SessionErrorAuth{ReauthTransient{"net \"down\""}}, "Auth(Transient(\"net \\\"down\\\"\"))"},
      {SessionErrorAuth{ReauthAdminConsent{"AADSTS65001"}},
       "Auth(AdminConsentRequired { provider_code: \"AADSTS65001\" })"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(session_error_text(error), text);
}

TEST(AccountActor, auth_failure_texts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"imap_auth_failed:no response: [AUTHENTICATIONFAILED] Authentication failed.", true},
      {"imap_auth_failed: invalid credentials", true},
      {"imap_auth_failed: [auth] bad", true},
      {"imap_auth_failed: [AUTHORIZATIONFAILED] no", false},
      {"imap_connect_failed: refused", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_auth_failure(text), expected) << text;
}

TEST(AccountActor, sync_state_names_in_order) {
  const std::vector<std::string> names = {"idle", "first_sync", "syncing", "backfilling", "offline", "reconnect", "error"};
  for (std::size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(sync_state_text(static_cast<SyncState>(i)), names[i]);
}

// Pooled sessions without a connection stand in for real ones: a lease never checks them.
ImapSession tagged(bool a) {
  ImapSession s;
  s.caps.idle = a;
  s.caps.condstore = !a;
  return s;
}

TEST(AccountActor, pool_serves_three_leases_reuses_the_last_returned_and_queues_the_fourth) {
  auto actor = std::make_shared<AccountActor>();
  actor->load_credential = []() -> boost::asio::awaitable<std::expected<LoginSecret, ReauthReason>> {
    co_return LoginSecret{LoginKind::Password, "a@b", "pw"};
  };
  for (int i = 0; i < 4; ++i) actor->idle_sessions.lock_ignoring_poison()->push_back(tagged(true));
  peers::AsyncRunner run(std::chrono::seconds(5));
  std::vector<LeasedSession> held;
  for (int i = 0; i < 3; ++i) {
    auto lease = run(lease_session(actor));
    ASSERT_TRUE(lease);
    held.push_back(std::move(*lease));
  }
  EXPECT_EQ(free_permits(*actor), 0u);

  std::optional<std::expected<LeasedSession, SessionError>> fourth;
  boost::asio::co_spawn(run.io(), lease_session(actor), [&](std::exception_ptr, auto r) { fourth.emplace(std::move(r)); });
  run.io().run_for(std::chrono::milliseconds(100));
  run.io().restart();
  EXPECT_FALSE(fourth) << "a fourth lease waits for a permit";

  // Return A then B: B (the last returned) serves the next lease.
  held[0].session = tagged(true);
  held[1].session = tagged(false);
  release_session(*actor, std::move(held[0]));
  release_session(*actor, std::move(held[1]));
  for (int i = 0; i < 20 && !fourth; ++i) {
    run.io().run_for(std::chrono::milliseconds(20));
    run.io().restart();
  }
  ASSERT_TRUE(fourth && *fourth);
  EXPECT_TRUE((*fourth)->session->caps.condstore) << "last in, first out";
  EXPECT_EQ(free_permits(*actor), 1u);

  held[2] = {};  // dropped after an error: its session is gone, its permit free
  fourth.reset();
  EXPECT_EQ(free_permits(*actor), kPoolSessions);
  EXPECT_EQ(actor->idle_sessions.lock_ignoring_poison()->size(), 2u) << "two spares plus A";
}

// Three leases held from a password actor with spare pooled sessions; the caller waits on the fourth.
std::shared_ptr<AccountActor> actor_with_three_leases_held(peers::AsyncRunner& run, std::vector<LeasedSession>& held) {
  auto actor = std::make_shared<AccountActor>();
  actor->load_credential = []() -> boost::asio::awaitable<std::expected<LoginSecret, ReauthReason>> {
    co_return LoginSecret{LoginKind::Password, "a@b", "pw"};
  };
  for (int i = 0; i < 6; ++i) actor->idle_sessions.lock_ignoring_poison()->push_back(tagged(true));
  for (int i = 0; i < 3; ++i) {
    auto lease = run(lease_session(actor));
    if (lease) held.push_back(std::move(*lease));
  }
  return actor;
}

TEST(AccountActor, a_waiting_lease_sleeps_until_a_release_on_another_thread_hands_it_the_permit) {
  peers::AsyncRunner run(std::chrono::seconds(5));
  std::vector<LeasedSession> held;
  auto actor = actor_with_three_leases_held(run, held);
  ASSERT_EQ(held.size(), 3u);

  boost::asio::io_context waiter_io;
  std::optional<std::expected<LeasedSession, SessionError>> fourth;
  boost::asio::co_spawn(waiter_io, lease_session(actor), [&](std::exception_ptr, auto r) { fourth.emplace(std::move(r)); });
  while (waiter_io.poll() > 0) {
  }
  ASSERT_FALSE(fourth);
  EXPECT_EQ(waiter_io.run_for(std::chrono::milliseconds(300)), 0u) << "the waiting lease woke up without a permit";
  waiter_io.restart();

  std::thread waiter([&] { waiter_io.run_for(std::chrono::seconds(30)); });  // returns once the lease is done
  release_session(*actor, std::move(held[0]));
  waiter.join();
  ASSERT_TRUE(fourth && *fourth);
  EXPECT_TRUE((*fourth)->session.has_value());
  EXPECT_EQ(free_permits(*actor), 0u);
}

TEST(AccountActor, waits_torn_down_with_their_context_give_their_places_and_permits_back) {
  peers::AsyncRunner run(std::chrono::seconds(5));
  std::vector<LeasedSession> held;
  auto actor = actor_with_three_leases_held(run, held);
  ASSERT_EQ(held.size(), 3u);

  // Two leases wait in a context that is destroyed: the first after a permit was handed to it
  // (its wake-up still queued), the second while still asleep.
  auto doomed = std::make_unique<boost::asio::io_context>();
  int finished = 0;
  for (int i = 0; i < 2; ++i)
    boost::asio::co_spawn(*doomed, lease_session(actor), [&](std::exception_ptr, auto) { ++finished; });
  while (doomed->poll() > 0) {
  }
  release_session(*actor, std::move(held[0]));
  doomed.reset();
  EXPECT_EQ(finished, 0);
  EXPECT_EQ(free_permits(*actor), 1u) << "the permit handed to the torn-down wait is free again";

  // The pool still serves and refills: a release now has no sleeping waiter to reach.
  release_session(*actor, std::move(held[1]));
  auto again = run(lease_session(actor));
  ASSERT_TRUE(again);
  again = {};
  held.clear();
  EXPECT_EQ(free_permits(*actor), kPoolSessions);
}

TEST(AccountActor, a_lease_without_a_credential_takes_no_permit) {
  auto actor = std::make_shared<AccountActor>();
  actor->load_credential = []() -> boost::asio::awaitable<std::expected<LoginSecret, ReauthReason>> {
    co_return std::unexpected(ReauthReason{ReauthMissingSecret{}});
  };
  peers::AsyncRunner run(std::chrono::seconds(5));
  auto lease = run(lease_session(actor));
  ASSERT_FALSE(lease);
  EXPECT_EQ(session_error_text(lease.error()), "Auth(MissingSecret)");
  EXPECT_EQ(free_permits(*actor), kPoolSessions);
}

TEST(AccountActor, a_refused_connection_counts_and_marks_offline_and_frees_the_permit) {
  auto actor = std::make_shared<AccountActor>();
  actor->imap = {"127.0.0.1", 1};  // nothing listens on port 1
  actor->session_options.connect_timeout = std::chrono::seconds(3);
  actor->load_credential = []() -> boost::asio::awaitable<std::expected<LoginSecret, ReauthReason>> {
    co_return LoginSecret{LoginKind::Password, "a@b", "pw"};
  };
  peers::AsyncRunner run(std::chrono::seconds(10));
  for (std::uint32_t n = 1; n <= 2; ++n) {
    auto lease = run(lease_session(actor));
    ASSERT_FALSE(lease);
    EXPECT_TRUE(session_error_text(lease.error()).starts_with("Connect(\"imap_connect_")) << session_error_text(lease.error());
    EXPECT_EQ(actor->connect_failures.load(), n);
    EXPECT_EQ(health(*actor), SyncState::offline);
    EXPECT_EQ(free_permits(*actor), kPoolSessions);
  }
}

TEST(KeyedPriorityQueue, lowest_value_first_then_oldest_push_and_repush_only_moves_forward) {
  KeyedPriorityQueue q;
  q.push(10, 3);
  q.push(11, 2);
  q.push(12, 3);
  q.push(10, 4);  // higher value: unchanged place
  q.push(12, 1);  // lower value: moves to the front
  q.push(13, 2);
  std::vector<std::int64_t> order;
  while (auto e = q.pop()) order.push_back(e->id);
  EXPECT_EQ(order, (std::vector<std::int64_t>{12, 11, 13, 10}));
  EXPECT_TRUE(q.empty());
  q.push(10, 2);  // a popped id may come back
  EXPECT_EQ(q.size(), 1u);
}

TEST(RunningAccount, registry_lookup_queue_dedupe_prefetch_and_cancel) {
  AccountRegistry registry;
  EXPECT_EQ(running_account(registry, "acc").error(), "account_not_running");
  auto entry = std::make_shared<RunningAccount>();
  entry->context = std::make_shared<AccountContext>();
  (*registry.running.lock_ignoring_poison())["acc"] = entry;
  auto found = running_account(registry, "acc");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), entry.get());

  EXPECT_TRUE(queue_ondemand_sync(*entry, std::string("acc|INBOX")));
  EXPECT_TRUE(queue_ondemand_sync(*entry, std::nullopt));
  EXPECT_FALSE(queue_ondemand_sync(*entry, std::string("acc|INBOX")));
  EXPECT_FALSE(queue_ondemand_sync(*entry, std::nullopt));
  EXPECT_TRUE(ondemand_pending(*entry));
  EXPECT_EQ(take_ondemand_request(*entry), std::optional<std::optional<std::string>>(std::string("acc|INBOX")));
  EXPECT_EQ(take_ondemand_request(*entry), std::optional<std::optional<std::string>>(std::optional<std::string>()));
  EXPECT_FALSE(take_ondemand_request(*entry));

  entry->prefetch_failed.lock_ignoring_poison()->insert(7);
  queue_prefetch(*entry, {7, 8}, kPrefetchVisible);
  EXPECT_EQ(entry->prefetch_queue.lock_ignoring_poison()->size(), 1u) << "a failed id is not queued again";

  cancel_backfill(*entry);
  EXPECT_TRUE(entry->context->cancelled->load());
}

std::shared_ptr<RunningAccount> task_entry(const std::string& account_id) {
  auto entry = std::make_shared<RunningAccount>();
  entry->context = std::make_shared<AccountContext>();
  entry->context->account_id = account_id;
  return entry;
}

std::vector<std::optional<std::string>> drain(RunningAccount& account) {
  std::vector<std::optional<std::string>> out;
  while (auto request = take_ondemand_request(account)) out.push_back(*request);
  return out;
}

// A restart starts a new task for the account, whose entry replaces the old one: what the old one
// was asked for and had not done goes over, in order; what the user stopped or what ran to its end
// does not.
TEST(RunningAccount, a_new_task_of_the_account_takes_over_what_was_asked_and_not_done) {
  const std::optional<std::string> backfill;
  const std::optional<std::string> inbox = "acc|INBOX", sent = "acc|Sent";
  const auto ask = [](RunningAccount& a, const std::optional<std::string>& r) { (void)queue_ondemand_sync(a, r); };
  const auto start = [](RunningAccount& a) { (void)take_ondemand_request(a); };
  struct Case {
    const char* what;
    std::function<void(RunningAccount&)> asked;
    std::vector<std::optional<std::string>> carried;
  };
  const Case cases[] = {
      {"a folder sync and a backfill waiting", [&](auto& a) { ask(a, inbox); ask(a, backfill); }, {inbox, backfill}},
      {"a backfill under way, a folder sync waiting", [&](auto& a) { ask(a, backfill); start(a); ask(a, sent); },
       {backfill, sent}},
      {"a backfill stopped while under way", [&](auto& a) { ask(a, backfill); start(a); cancel_backfill(a); }, {}},
      {"a backfill stopped while it waited", [&](auto& a) { ask(a, inbox); ask(a, backfill); cancel_backfill(a); },
       {inbox}},
      {"a backfill run to its end", [&](auto& a) { ask(a, backfill); start(a); backfill_done(a); }, {}},
      {"a stopped backfill asked for again", [&](auto& a) { ask(a, backfill); start(a); cancel_backfill(a); ask(a, backfill); },
       {backfill}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AccountRegistry registry;
    auto old_entry = task_entry("acc");
    register_running_account(registry, "acc", old_entry);
    c.asked(*old_entry);
    auto next = task_entry("acc");
    register_running_account(registry, "acc", next);

    const bool wanted = std::find(c.carried.begin(), c.carried.end(), backfill) != c.carried.end();
    EXPECT_EQ(next->backfill_wanted.load(), wanted);
    EXPECT_FALSE(next->context->cancelled->load()) << "the new task's backfill starts uncancelled";
    EXPECT_EQ(drain(*next), c.carried);
    EXPECT_FALSE(old_entry->backfill_wanted.load());
    EXPECT_TRUE(drain(*old_entry).empty());
    // The old task no longer finds an entry of its own; commands reach the new one.
    EXPECT_EQ(own_running_account(registry, *old_entry->context), nullptr);
    EXPECT_EQ(own_running_account(registry, *next->context), next);
    EXPECT_TRUE(with_running_account(registry, "acc", [&](RunningAccount& a) { ask(a, sent); }));
    EXPECT_EQ(drain(*next), std::vector<std::optional<std::string>>{sent});
    EXPECT_FALSE(with_running_account(registry, "other", [](RunningAccount&) {}));
  }
}

// The folders the server refuses are the account's: a new task of it finds them with their delays.
// So are the folders a backfill under way set out to fill, which its figure counts.
TEST(RunningAccount, a_new_task_of_the_account_keeps_the_folder_faults) {
  AccountRegistry registry;
  auto old_entry = task_entry("acc");
  register_running_account(registry, "acc", old_entry);
  FolderFault fault;
  fault.path = "Work";
  fault.command = "SELECT";
  fault.words = "Locked";
  const FolderFault kept = note_folder_refused(*old_entry->context->folder_faults, "acc|Work", fault, 1'000, {});
  *old_entry->context->backfill->lock_ignoring_poison() = BackfillPlan{{"acc|INBOX"}, 0.4, true};
  auto next = task_entry("acc");
  register_running_account(registry, "acc", next);
  EXPECT_EQ(next->context->backfill, old_entry->context->backfill);
  EXPECT_EQ(folder_last_error(*next->context->folder_faults, "acc|Work"), "SELECT refused: Locked");
  EXPECT_FALSE(folder_due(*next->context->folder_faults, "acc|Work", kept.next_try_ms - 1));
  // One book for both: the old task, finishing its batch, sees the folder work as the new one does.
  EXPECT_TRUE(clear_folder_fault(*old_entry->context->folder_faults, "acc|Work"));
  EXPECT_TRUE(next->context->folder_faults->lock_ignoring_poison()->faults.empty());
}

// A send or an action coming due ends the account's pause once it is due, not before; each moment
// noted wakes it once, a later one still at its own moment, and a new task of the account inherits them.
TEST(RunningAccount, work_coming_due_wakes_the_account_once_at_its_moment) {
  AccountRegistry registry;
  auto entry = task_entry("acc");
  register_running_account(registry, "acc", entry);
  EXPECT_FALSE(take_work_due(*entry, 1'000'000));
  note_work_due(*entry, 9'000);
  note_work_due(*entry, 5'000);
  EXPECT_FALSE(take_work_due(*entry, 4'999));
  EXPECT_TRUE(take_work_due(*entry, 5'000));
  EXPECT_FALSE(take_work_due(*entry, 8'999)) << "taken once";
  EXPECT_TRUE(take_work_due(*entry, 9'000)) << "the later moment was lost with the earlier";
  EXPECT_FALSE(take_work_due(*entry, 10'000));

  note_work_due(*entry, 7'000);
  auto next = task_entry("acc");
  register_running_account(registry, "acc", next);
  EXPECT_FALSE(take_work_due(*next, 6'999));
  EXPECT_TRUE(take_work_due(*next, 7'000));
}

// A failed run queues a wanted backfill again, once; a stopped one never comes back that way.
TEST(RunningAccount, a_failed_run_queues_again_only_a_backfill_still_wanted) {
  auto entry = task_entry("acc");
  ASSERT_TRUE(queue_ondemand_sync(*entry, std::nullopt));
  (void)take_ondemand_request(*entry);  // under way when the run fails
  requeue_wanted_backfill(*entry);
  requeue_wanted_backfill(*entry);
  EXPECT_EQ(drain(*entry), std::vector<std::optional<std::string>>{std::nullopt});

  requeue_wanted_backfill(*entry);  // failed again before it started
  cancel_backfill(*entry);          // and the user stopped it meanwhile
  EXPECT_FALSE(ondemand_pending(*entry)) << "the queued request goes with the stop";
  requeue_wanted_backfill(*entry);
  EXPECT_FALSE(ondemand_pending(*entry));
  EXPECT_FALSE(entry->backfill_wanted.load());
  EXPECT_TRUE(entry->context->cancelled->load());
}

TEST(RunningAccount, visible_threads_replace_the_previous_visible_entries_only) {
  auto entry = std::make_shared<RunningAccount>();
  queue_prefetch(*entry, {1, 2}, kPrefetchVisible);
  queue_prefetch(*entry, {3}, kPrefetchRecent);
  replace_visible_prefetch(*entry, {4, 1});
  std::vector<std::int64_t> order;
  while (auto e = entry->prefetch_queue.lock_ignoring_poison()->pop()) order.push_back(e->id);
  EXPECT_EQ(order, (std::vector<std::int64_t>{4, 1, 3}));
}

TEST(AccountActor, state_writes_and_the_reconnect_mark) {
  test::MailFixture fx;
  fx.account("acc", "a@example.org");
  MailEventBus bus(16);
  auto rx = bus.subscribe();
  ASSERT_TRUE(save_sync_state(fx.store(), "acc", "backfilling", 0.5, "boom"));
  EXPECT_EQ(fx.scalar_text("SELECT last_error FROM accounts WHERE id = 'acc'"), "boom");
  set_sync_state("acc", fx.store(), &bus, SyncState::syncing);
  EXPECT_EQ(fx.scalar_text("SELECT sync_state FROM accounts WHERE id = 'acc'"), "syncing");
  EXPECT_EQ(fx.scalar("SELECT (last_error IS NULL) + (backfill_progress IS NULL) FROM accounts WHERE id = 'acc'"), 2);
  mark_account_reconnect("acc", fx.store(), &bus);
  EXPECT_EQ(fx.scalar_text("SELECT sync_state || '/' || last_error FROM accounts WHERE id = 'acc'"),
            "reconnect/reconnect");
  std::vector<std::string> states;
  for (;;) {
    auto v = rx.try_recv();
    auto* e = std::get_if<MailEvent>(&v);
    if (!e) break;
    states.push_back(std::get<SyncStatusEvent>(*e).state);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"syncing", "reconnect"}));
}

}  // namespace
}  // namespace tevra
