// A backfill of several batches against Dovecot: each batch's first chunk is
// asked for while the batch before is still being stored, and counts go out
// less often than batches. What must hold whatever the timing: every message
// of the window stored once, the floor and progress after each batch, a
// threads_changed per batch, and the last counts the page sees equal to the
// counts of the store, also when the backfill is cancelled between batches.
#include <gtest/gtest.h>

#include <variant>

#include "mail/host/ondemand.h"
#include "mail/sync/counts.h"
#include "mail/sync/sync_one.h"
#include "peers/async.h"
#include "peers/dovecot.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kGenerated = 1234;  // a first pass of 200, then batches of 500, 500 and 34

const fs::path kSourceDir = TEVRA_TEST_SOURCE_DIR;

struct Seen {
  std::vector<double> progress;  // backfilling fractions, in order
  int threads_changed = 0;
  std::optional<Json> last_counts;
  std::string last_kind;
  int idle = 0;  // idle announcements
};

Seen drain(MailEventBus::Receiver& rx) {
  Seen seen;
  for (;;) {
    auto got = rx.try_recv();
    if (std::holds_alternative<BroadcastEmpty>(got)) break;
    if (std::holds_alternative<BroadcastLagged>(got)) {
      ADD_FAILURE() << "events lost";
      continue;
    }
    const MailEvent& ev = std::get<MailEvent>(got);
    if (auto* s = std::get_if<SyncStatusEvent>(&ev)) {
      seen.last_kind = "sync_status";
      if (s->state == "backfilling" && s->progress) seen.progress.push_back(*s->progress);
      if (s->state == "idle") ++seen.idle;
    } else if (std::holds_alternative<ThreadsChangedEvent>(ev)) {
      seen.last_kind = "threads_changed";
      ++seen.threads_changed;
    } else if (auto* c = std::get_if<CountsEvent>(&ev)) {
      seen.last_kind = "counts";
      seen.last_counts = c->counts;
    }
  }
  return seen;
}

class BackfillBatches : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = peers::Dovecot::start({});
    ASSERT_TRUE(started) << started.error();
    dv = std::move(*started);
    const fs::path maildir = dv->dir() / "home" / dv->user / "Maildir";
    auto gen = peers::run_command({"/usr/bin/python3", (kSourceDir / "bench/imap_gen_corpus.py").string(),
                                   maildir.string(), std::to_string(kGenerated), "11"},
                                  {}, 2min);
    ASSERT_TRUE(gen) << gen.error();
    ASSERT_TRUE(dv->add_messages("INBOX", {}));  // hands the files to the mail user

    fx.account("acc", dv->user);
    inbox = SyncFolder{fx.mailbox("acc", "INBOX", "inbox"), "INBOX", true, true, MailboxRole::Inbox};
    ctx.store = fx.handle();
    ctx.account_id = "acc";
    ctx.events = events;
    account.account_id = "acc";
    account.store = fx.handle();
    account.events = events;

    SessionOptions o;
    o.connect_timeout = 10s;
    o.read_timeout = 60s;
    o.write_timeout = 60s;
    auto opened = run(open_imap_session({"localhost", dv->port()}, {LoginKind::Password, dv->user, dv->password}, o));
    ASSERT_TRUE(opened) << opened.error();
    session.emplace(std::move(*opened));
    auto first = run(sync_one_mailbox(ctx, *session, {inbox}, inbox));
    ASSERT_TRUE(first) << fmt_sync_error(first.error());
    ASSERT_TRUE(first->backfill_pending);
    ASSERT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), 200);
  }
  void TearDown() override {
    if (session) (void)run(logout(*session));
  }

  Json store_counts() {
    auto counts = compute_counts(fx.store());
    EXPECT_TRUE(counts);
    return counts ? serialize_mail_counts(*counts) : Json();
  }

  std::unique_ptr<peers::Dovecot> dv;
  test::MailFixture fx;
  SyncFolder inbox;
  std::shared_ptr<MailEventBus> events = std::make_shared<MailEventBus>(4096);
  SyncContext ctx;
  AccountContext account;
  peers::AsyncRunner run{3min};
  std::optional<ImapSession> session;
};

TEST_F(BackfillBatches, every_batch_is_stored_once_with_its_floor_progress_and_events) {
  auto rx = events->subscribe();
  auto done = run(run_backfill(*session, {inbox}, account, AccountTaskHooks{}));
  ASSERT_TRUE(done) << fmt_sync_error(done.error());

  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), kGenerated);
  EXPECT_EQ(fx.scalar("SELECT COUNT(DISTINCT uid) FROM message_mailboxes WHERE mailbox_id = '" + inbox.mailbox_id +
                      "' AND uid BETWEEN 1 AND " + std::to_string(kGenerated)),
            kGenerated);
  EXPECT_EQ(fx.scalar_text("SELECT backfill_state FROM mailboxes WHERE id = '" + inbox.mailbox_id + "'"), "done");
  EXPECT_EQ(fx.scalar("SELECT floor_uid FROM mailboxes WHERE id = '" + inbox.mailbox_id + "'"), 1);

  const Seen seen = drain(rx);
  const std::vector<double> expected{200.0 / kGenerated, 700.0 / kGenerated, 1200.0 / kGenerated, 1.0};
  ASSERT_EQ(seen.progress.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(seen.progress[i], expected[i]) << i;
  EXPECT_EQ(seen.threads_changed, 3);
  EXPECT_EQ(seen.idle, 1);
  ASSERT_TRUE(seen.last_counts) << "counts after the last batch";
  EXPECT_EQ(*seen.last_counts, store_counts());
}

TEST_F(BackfillBatches, a_cancel_between_batches_keeps_the_floor_and_leaves_the_counts_right) {
  AccountTaskHooks hooks;
  int batches = 0;
  // Called after each stored batch that touched threads: the first one asks the backfill to stop.
  hooks.ops.resolve_pending_targets = [&](MailStore&) -> StoreResult<void> {
    if (++batches == 1) account.cancelled->store(true);
    return {};
  };
  auto rx = events->subscribe();
  auto done = run(run_backfill(*session, {inbox}, account, hooks));
  ASSERT_FALSE(done);
  EXPECT_TRUE(std::holds_alternative<SyncErrorCancelled>(done.error())) << fmt_sync_error(done.error());

  EXPECT_EQ(batches, 1);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), 700);
  EXPECT_EQ(fx.scalar_text("SELECT backfill_state FROM mailboxes WHERE id = '" + inbox.mailbox_id + "'"), "pending");
  EXPECT_EQ(fx.scalar("SELECT floor_uid FROM mailboxes WHERE id = '" + inbox.mailbox_id + "'"), kGenerated - 699);

  const Seen seen = drain(rx);
  EXPECT_EQ(seen.threads_changed, 1);
  EXPECT_EQ(seen.idle, 1);
  ASSERT_TRUE(seen.last_counts) << "the stored batch is counted";
  EXPECT_EQ(*seen.last_counts, store_counts());

  // A later backfill goes on below the saved floor, the first chunk it asks for included.
  account.cancelled->store(false);
  auto rest = run(run_backfill(*session, {inbox}, account, AccountTaskHooks{}));
  ASSERT_TRUE(rest) << fmt_sync_error(rest.error());
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), kGenerated);
  EXPECT_EQ(fx.scalar_text("SELECT backfill_state FROM mailboxes WHERE id = '" + inbox.mailbox_id + "'"), "done");
  EXPECT_EQ(*drain(rx).last_counts, store_counts());
}

// A session that cannot read the window's search answer (its bound on numbers is below the
// folder's 1,234 UIDs): neither a sync pass nor the backfill takes the missing answer for an
// empty folder. Both fail with the reason, and nothing is forgotten, marked done or moved on.
TEST_F(BackfillBatches, a_search_answer_past_the_bound_changes_nothing) {
  const std::string cursor = "SELECT uidvalidity || ':' || uidnext || ':' || floor_uid || ':' || backfill_state "
                             "FROM mailboxes WHERE id = '" + inbox.mailbox_id + "'";
  const std::string before = fx.scalar_text(cursor);
  SessionOptions o;
  o.connect_timeout = 10s;
  o.read_timeout = 60s;
  o.frame.search.max_numbers = 1000;
  auto opened = run(open_imap_session({"localhost", dv->port()}, {LoginKind::Password, dv->user, dv->password}, o));
  ASSERT_TRUE(opened) << opened.error();
  ImapSession narrow = std::move(*opened);
  const std::string why = "imap: imap:parse: SEARCH answer could not be read: more than 1000 numbers";

  auto pass = run(sync_one_mailbox(ctx, narrow, {inbox}, inbox));
  ASSERT_FALSE(pass);
  EXPECT_EQ(fmt_sync_error(pass.error()), why);
  // The folder's answer could not be read, the connection is in step: the backfill passes over
  // the folder, which keeps the words and waits its delay.
  auto backfill = run(run_backfill(narrow, {inbox}, account, AccountTaskHooks{}));
  ASSERT_TRUE(backfill) << fmt_sync_error(backfill.error());
  EXPECT_EQ(folder_last_error(*account.folder_faults, inbox.mailbox_id),
            "UID SEARCH: SEARCH answer could not be read: more than 1000 numbers");

  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), 200);
  EXPECT_EQ(fx.scalar_text(cursor), before);
  EXPECT_EQ(fx.scalar_text(cursor).substr(fx.scalar_text(cursor).rfind(':') + 1), "pending");
  // The session is still in step.
  EXPECT_TRUE(run(run_command(narrow, imap::Command("NOOP"))));
  (void)run(logout(narrow));
}

// Folders with nothing left below their floor, and one never synced, end
// without a word of their own: the account goes idle once, after the last.
TEST_F(BackfillBatches, a_backfill_of_several_folders_goes_idle_once) {
  const std::string raw = "From: a@example.org\r\nSubject: kept\r\nDate: Tue, 5 Mar 2024 10:00:00 +0000\r\n\r\nhi\r\n";
  std::vector<SyncFolder> folders{inbox};
  const std::pair<std::string, MailboxRole> others[] = {
      {"Archive", MailboxRole::Archive}, {"Sent", MailboxRole::Sent}, {"Trash", MailboxRole::Trash}};
  for (const auto& [path, role] : others) {
    ASSERT_TRUE(dv->save(path, raw));
    SyncFolder f{fx.mailbox("acc", path, std::string(mailbox_role_text(role))), path, false, true, role};
    if (path != "Trash") {  // Trash stays never synced
      auto synced = run(sync_one_mailbox(ctx, *session, {f}, f));
      ASSERT_TRUE(synced) << fmt_sync_error(synced.error());
    }
    folders.push_back(f);
  }
  auto rx = events->subscribe();
  auto done = run(run_backfill(*session, folders, account, AccountTaskHooks{}));
  ASSERT_TRUE(done) << fmt_sync_error(done.error());
  const Seen seen = drain(rx);
  EXPECT_EQ(seen.idle, 1);
  EXPECT_EQ(fx.scalar_text("SELECT sync_state FROM accounts WHERE id = 'acc'"), "idle");
}

}  // namespace
}  // namespace tevra
