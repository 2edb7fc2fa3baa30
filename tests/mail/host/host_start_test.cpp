/*
 * Starts, restarts and stops the mail host on real databases in a temporary folder, mostly with
 * recorded fake tasks in place of account work. A test seeds a user's database first, then starts
 * the host, which reads the accounts and asks the recorder's factory for a task for those that
 * have servers. The checks then compare the host's own answers with what the fakes saw: their
 * inputs, cancellation and waits. Seeding has to come before the start, since tasks are made from
 * the accounts found then. The last test leaves the fakes out and looks at how a start repairs
 * queue rows.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "mail/accounts/account_store.h"
#include "mail/host/host_fakes.h"
#include "mail/host/mail_host.h"
#include "mail/outbox/outbox_sender.h"
#include "mail/store/kv.h"
#include "support/temp_dir.h"

namespace tevra {
namespace {

using test::TaskRecorder;

MailAccount imap_account(const std::string& id) {
  return MailAccount{.id = id, .email = id.substr(id.find(':') + 1), .imap = {"imap.example.org", 993},
                     .smtp = {"smtp.example.org", 465}, .provider = Provider::Imap};
}

// Writes account rows (and, when asked, their servers) into the user's database before the host starts.
void seed_accounts(const std::filesystem::path& root, const std::string& user,
                   const std::vector<std::pair<std::string, bool>>& accounts) {
  // This handle is local, so it is released on return, before the test starts the host on the same
  // database.
  auto store = open_mail_store(*user_mail_dir(root, user));
  ASSERT_TRUE(store) << store.error().text();
  int n = 0;
  for (const auto& [id, with_endpoints] : accounts) {
    ASSERT_TRUE(upsert_account(**store, id, id, "", "imap", 0));
    // Distinct creation times keep the list order fixed.
    {
      // The inner block ends the life of this write connection before the next call uses the store
      // again.
      auto conn = (*store)->write();
      // n goes up before use, so accounts get times 1, 2, 3 in the order the test lists them.
      ASSERT_TRUE(conn->exec("UPDATE accounts SET created_at_ms = " + std::to_string(++n) + " WHERE id = '" + id + "'"));
    }
    if (with_endpoints) ASSERT_TRUE(save_account_endpoints(**store, imap_account(id)));
  }
}

// The recorder is declared after host and so destroyed before it, while the host's task factory
// points into the recorder. Stopping the host in the destructor body keeps that pointer valid for
// as long as tasks run.
struct HostFixture : ::testing::Test {
  test::TempDir root;
  MailHostState host;
  TaskRecorder recorder;
  MailAuthConfig auth{.keychain_service = "svc"};

  Status start(const std::string& user) { return start_mail_host(host, root.path(), user, nullptr, auth, recorder.services()); }
  ~HostFixture() override { stop_mail_host(host); }
};

TEST_F(HostFixture, start_creates_and_migrates_the_users_database) {
  ASSERT_TRUE(start("user-1"));
  EXPECT_TRUE(std::filesystem::exists(root.path() / "mail" / "user-1" / "mail.db"));
  auto store = running_mail_store(host);
  ASSERT_TRUE(store);
  auto version = (*store)->read()->query_int64("PRAGMA user_version");
  ASSERT_TRUE(version);
  // A lower bound rather than an exact number, so a later migration that raises the version does
  // not break this test.
  EXPECT_GE(*version, 4);
  EXPECT_EQ(mail_host_user(host), "user-1");
  auto config = mail_host_auth_config(host);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->auth.keychain_service, "svc");
}

TEST_F(HostFixture, starts_one_task_per_account_and_skips_accounts_without_servers) {
  seed_accounts(root.path(), "u", {{"imap:a@x.org", true}, {"imap:b@x.org", false}, {"imap:c@x.org", true}});
  testing::internal::CaptureStderr();
  ASSERT_TRUE(start("u"));
  auto err = testing::internal::GetCapturedStderr();
  // Creation times 1 and 3 put a before c; b, at 2, has no servers and drops out without stopping
  // the accounts after it.
  EXPECT_EQ(recorder.started_ids(), (std::vector<std::string>{"imap:a@x.org", "imap:c@x.org"}));
  EXPECT_NE(err.find("[mail] imap:b@x.org: no endpoints; skipped\n"), std::string::npos) << err;
  const auto& in = recorder.tasks[0]->inputs;
  EXPECT_EQ(in.user_id, "u");
  EXPECT_EQ(in.account.imap.host, "imap.example.org");
  EXPECT_EQ(in.auth.keychain_service, "svc");
  // The flag reaches the task unset; it turns true when the host stops, as the two-user test
  // checks.
  EXPECT_FALSE(in.stop_flag->load());
  EXPECT_TRUE(in.store);
}

TEST_F(HostFixture, the_same_user_again_changes_nothing) {
  seed_accounts(root.path(), "u", {{"imap:a@x.org", true}});
  ASSERT_TRUE(start("u"));
  ASSERT_TRUE(start("u"));
  ASSERT_EQ(recorder.tasks.size(), 1u);
  EXPECT_FALSE(recorder.tasks[0]->cancelled);
}

TEST_F(HostFixture, another_user_stops_the_running_users_tasks_first) {
  seed_accounts(root.path(), "alice", {{"imap:a@x.org", true}});
  seed_accounts(root.path(), "bob", {{"imap:b@x.org", true}});
  ASSERT_TRUE(start("alice"));
  // Keeps its own shared pointer, because bob's start appends to the recorder's vector and may
  // move its elements.
  auto alice_task = recorder.tasks.at(0);
  ASSERT_TRUE(start("bob"));
  EXPECT_TRUE(alice_task->cancelled);
  // A task is told to stop in two ways, by cancel() and by the shared flag, and the switch of user
  // has to do both.
  EXPECT_TRUE(alice_task->inputs.stop_flag->load());
  EXPECT_EQ(mail_host_user(host), "bob");
  EXPECT_EQ(running_account_task_ids(host), std::vector<std::string>{"imap:b@x.org"});
}

TEST_F(HostFixture, stop_empties_the_slot_and_stops_every_task) {
  seed_accounts(root.path(), "u", {{"imap:a@x.org", true}, {"imap:b@x.org", true}});
  ASSERT_TRUE(start("u"));
  stop_mail_host(host);
  EXPECT_EQ(running_mail_store(host).error(), "mail_not_started");
  for (const auto& t : recorder.tasks) EXPECT_TRUE(t->cancelled);
  stop_mail_host(host);  // nothing running: no effect
  EXPECT_EQ(restart_account_actor(host, "imap:a@x.org").error(), "mail_not_started");
}

// Covers an empty id, dots, a slash, a space, a non-ASCII letter and a quote. The check is on the
// parent "mail" folder, so it also catches an id such as ".." that would not end up in a folder of
// its own name.
TEST_F(HostFixture, bad_user_ids_are_refused_without_a_folder) {
  for (std::string id : {"", "a.b", "a/b", "a b", "J\xc3\xbcrgen", "..", "a\"b"}) {
    auto r = start(id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().starts_with("mail store: bad user id ")) << r.error();
    EXPECT_FALSE(std::filesystem::exists(root.path() / "mail")) << id;
  }
}

// Starting a forgotten user reports success but does nothing: no host and no folder. The mark
// holds for that id only.
TEST_F(HostFixture, a_forgotten_user_gets_no_host) {
  *host.forgotten_user.lock_ignoring_poison() = std::string("u");
  ASSERT_TRUE(start("u"));
  EXPECT_FALSE(mail_host_user(host));
  EXPECT_FALSE(std::filesystem::exists(root.path() / "mail" / "u"));
  ASSERT_TRUE(start("v"));  // another user still starts
  EXPECT_EQ(mail_host_user(host), "v");
}

// The factory is called a second time for the same account. The first task must be cancelled and
// the second left running, with the account listed once.
TEST_F(HostFixture, restart_replaces_the_accounts_task) {
  seed_accounts(root.path(), "u", {{"imap:a@x.org", true}});
  ASSERT_TRUE(start("u"));
  ASSERT_TRUE(restart_account_actor(host, "imap:a@x.org"));
  ASSERT_EQ(recorder.tasks.size(), 2u);
  EXPECT_TRUE(recorder.tasks[0]->cancelled);
  EXPECT_FALSE(recorder.tasks[1]->cancelled);
  EXPECT_EQ(running_account_task_ids(host), std::vector<std::string>{"imap:a@x.org"});
}

TEST_F(HostFixture, stopping_an_account_waits_for_its_task) {
  seed_accounts(root.path(), "u", {{"imap:a@x.org", true}});
  ASSERT_TRUE(start("u"));
  EXPECT_TRUE(stop_account_and_wait(host, "imap:a@x.org"));
  EXPECT_TRUE(recorder.tasks[0]->cancelled);
  // One wait is enough, since the fake ends as soon as it is cancelled.
  EXPECT_EQ(recorder.tasks[0]->waits, 1);
  EXPECT_TRUE(running_account_task_ids(host).empty());
  // An account with no task counts as already stopped, so the answer is true.
  EXPECT_TRUE(stop_account_and_wait(host, "imap:none@x.org"));
}

TEST_F(HostFixture, a_task_that_never_ends_bounds_the_wait) {
  seed_accounts(root.path(), "u", {{"imap:a@x.org", true}});
  // Has to be set before the start, because each fake copies the flag when it is made.
  recorder.stuck = true;
  // A 50 ms limit replaces the default 2000 ms, so the wait that is bound to run out stays short.
  ASSERT_TRUE(start_mail_host(host, root.path(), "u", nullptr, auth, recorder.services(std::chrono::milliseconds(50))));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(stop_account_and_wait(host, "imap:a@x.org"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("did not stop in time"), std::string::npos);
}

// Two threads make 15 starts each, so users keep replacing one another. A host overwritten without
// being stopped would leave a task that was never cancelled, which the final loop would find.
TEST_F(HostFixture, overlapping_starts_of_two_users_never_lose_a_running_host) {
  seed_accounts(root.path(), "alice", {{"imap:a@x.org", true}});
  seed_accounts(root.path(), "bob", {{"imap:b@x.org", true}});
  auto starter = [&](const std::string& user) {
    for (int i = 0; i < 15; ++i) {
      // A start overtaken by the other user's start while it starts its accounts answers mail_not_started.
      auto r = start(user);
      if (!r) EXPECT_EQ(r.error(), "mail_not_started");
    }
  };
  std::thread a(starter, "alice");
  std::thread b(starter, "bob");
  // Both threads must finish before the stop, or a late start could install a host after it.
  a.join();
  b.join();
  stop_mail_host(host);
  // Every task of every host that was ever installed has been told to stop.
  std::lock_guard lock(recorder.mutex);
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(recorder.tasks.empty());
  for (const auto& t : recorder.tasks) EXPECT_TRUE(t->cancelled) << t->inputs.account_id;
}

// A start must sort out rows that an earlier run left in flight. An outbox row's submitted_at_ms
// decides whether its message may already have gone out.
TEST(HostRecovery, rows_left_in_flight_go_back_to_their_queues) {
  test::TempDir root;
  {
    auto store = open_mail_store(*user_mail_dir(root.path(), "u"));
    ASSERT_TRUE(store);
    auto conn = (*store)->write();
    // The account has no servers, so no task is started that could change these rows before they
    // are read.
    ASSERT_TRUE(conn->exec(
        "INSERT INTO accounts (id, address, provider, created_at_ms) VALUES ('a', 'a', 'imap', 1);"
        "INSERT INTO ops (id, account_id, kind, thread_ids_json, state, not_before_ms, created_at_ms) VALUES"
        " ('o1', 'a', 'done', '[]', 'in_flight', 5, 1), ('o2', 'a', 'done', '[]', 'failed', 5, 1);"
        "INSERT INTO outbox (id, account_id, mime, state, not_before_ms, created_at_ms, submitted_at_ms) VALUES"
        " ('sent', 'a', x'00', 'in_flight', 7, 1, 99), ('fresh', 'a', x'00', 'in_flight', 7, 1, NULL),"
        " ('done', 'a', x'00', 'sent', 7, 1, 99);"));
  }
  MailHostState host;
  ASSERT_TRUE(start_mail_host(host, root.path(), "u", nullptr, MailAuthConfig{}));
  auto store = *running_mail_store(host);
  // Joins the state and the time into one string, for example "pending/5", so one comparison
  // covers both columns.
  auto state_of = [&](const std::string& sql) {
    auto conn = store->read();
    auto st = conn->prepare(sql);
    EXPECT_TRUE(st && *st->step());
    return st->text(0) + "/" + std::to_string(st->int64(1));
  };
  EXPECT_EQ(state_of("SELECT state, not_before_ms FROM ops WHERE id = 'o1'"), "pending/5");
  // Only rows in flight are touched; a failed one keeps its state.
  EXPECT_EQ(state_of("SELECT state, not_before_ms FROM ops WHERE id = 'o2'"), "failed/5");
  // Submitted at 99, so the server may have the message: it is not queued again, and its time goes
  // from 7 to 0.
  EXPECT_EQ(state_of("SELECT state, not_before_ms FROM outbox WHERE id = 'sent'"), "unconfirmed/0");
  // Never submitted, so it can be sent again and keeps its time of 7.
  EXPECT_EQ(state_of("SELECT state, not_before_ms FROM outbox WHERE id = 'fresh'"), "pending/7");
  EXPECT_EQ(state_of("SELECT state, not_before_ms FROM outbox WHERE id = 'done'"), "sent/7");
  // The row left in doubt says what is known about its message; the others carry no error.
  std::vector<std::string> last_errors;
  {
    auto conn = store->read();
    // IFNULL turns a missing error into "none", so the list shows plainly which rows carry one.
    auto st = conn->prepare("SELECT id, IFNULL(last_error, 'none') FROM outbox ORDER BY id");
    ASSERT_TRUE(st);
    while (*st->step()) last_errors.push_back(st->text(0) + "=" + st->text(1));
  }
  EXPECT_EQ(last_errors, (std::vector<std::string>{"done=none", "fresh=none",
                                                   "sent=" + std::string(outbox::kStoppedBeforeAnswer)}));
  stop_mail_host(host);
}

}  // namespace
}  // namespace tevra
