// A backfill of several batches against Dovecot: each batch's first chunk is
// asked for while the batch before is still being stored, and counts go out
// less often than batches. What must hold whatever the timing: every message
// of the window stored once, the floor and progress after each batch, a
// threads_changed per batch, and the last counts the page sees equal to the
// counts of the store, also when the backfill is cancelled between batches.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "mail/host/backfill_figure.h"
#include "mail/host/folder_gate.h"
#include "mail/host/ondemand.h"
#include "mail/sync/counts.h"
#include "mail/sync/reconcile.h"
#include "mail/sync/sync_one.h"
#include "peers/async.h"
#include "peers/dovecot.h"
#include "peers/imap_proxy.h"
#include "support/fetch_log.h"
#include "support/mail_fixture.h"
#include "util/time.h"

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
  std::optional<double> idle_progress;  // the figure the last of them carried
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
      if (s->state == "idle") {
        ++seen.idle;
        seen.idle_progress = s->progress;
      }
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
    // As the account task does: the session's folders open through the account's gate.
    session->gate = make_folder_gate(account);
    auto first = run(sync_one_mailbox(ctx, *session, {inbox}, inbox));
    ASSERT_TRUE(first) << fmt_sync_error(first.error());
    ASSERT_TRUE(first->backfill_pending);
    ASSERT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), 200);
  }
  void TearDown() override {
    if (session) (void)run(logout(*session));
  }

  // A second session, through a proxy in front of Dovecot that logs what it is asked.
  std::optional<ImapSession> through_proxy(const peers::ProxyOptions& options) {
    auto started = peers::ImapProxy::start(dv->port(), options);
    EXPECT_TRUE(started) << started.error();
    if (!started) return std::nullopt;
    proxy = std::move(*started);
    SessionOptions o;
    o.connect_timeout = 10s;
    o.read_timeout = 60s;
    o.write_timeout = 60s;
    auto opened = run(open_imap_session({"localhost", proxy->port()}, {LoginKind::Password, dv->user, dv->password}, o));
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return std::nullopt;
    opened->gate = make_folder_gate(account);
    return std::move(*opened);
  }

  Json store_counts() {
    auto counts = compute_counts(fx.store());
    EXPECT_TRUE(counts);
    return counts ? serialize_mail_counts(*counts) : Json();
  }

  std::unique_ptr<peers::Dovecot> dv;
  std::unique_ptr<peers::ImapProxy> proxy;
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
  // From what the first pass held to the whole window, rising, each figure what was stored as a
  // chunk ended; how many chunks were reported depends on how fast they came.
  ASSERT_GE(seen.progress.size(), 2u);
  EXPECT_DOUBLE_EQ(seen.progress.front(), 200.0 / kGenerated);
  EXPECT_DOUBLE_EQ(seen.progress.back(), 1.0);
  for (std::size_t i = 1; i < seen.progress.size(); ++i) {
    EXPECT_GT(seen.progress[i], seen.progress[i - 1]) << i;
    const double held = seen.progress[i] * kGenerated;
    EXPECT_TRUE(std::abs(held - kGenerated) < 1e-6 || std::abs(std::fmod(held, 100.0)) < 1e-6) << held;
  }
  EXPECT_EQ(seen.threads_changed, 3);
  EXPECT_EQ(seen.idle, 1);
  ASSERT_TRUE(seen.last_counts) << "counts after the last batch";
  EXPECT_EQ(*seen.last_counts, store_counts());

  // The page asks for the history again at every start: once it is held, that costs the server
  // nothing, and the account still goes idle.
  auto again = through_proxy({});
  ASSERT_TRUE(again);
  const std::size_t logged_in = proxy->received().size();
  auto twice = run(run_backfill(*again, {inbox}, account, AccountTaskHooks{}));
  ASSERT_TRUE(twice) << fmt_sync_error(twice.error());
  EXPECT_EQ(proxy->received().size(), logged_in) << "a held history was asked for again";
  EXPECT_EQ(drain(rx).idle, 1);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), kGenerated);
  (void)run(logout(*again));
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
  // Stopped by the user, the backfill is forgotten: a later one is a new one, with its own figure.
  {
    const BackfillPlan left = *account.backfill->lock_ignoring_poison();
    EXPECT_TRUE(left.folders.empty());
    EXPECT_EQ(left.shown, std::nullopt);
  }

  // A later backfill goes on below the saved floor, the first chunk it asks for included.
  account.cancelled->store(false);
  auto rest = run(run_backfill(*session, {inbox}, account, AccountTaskHooks{}));
  ASSERT_TRUE(rest) << fmt_sync_error(rest.error());
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), kGenerated);
  EXPECT_EQ(fx.scalar_text("SELECT backfill_state FROM mailboxes WHERE id = '" + inbox.mailbox_id + "'"), "done");
  EXPECT_EQ(*drain(rx).last_counts, store_counts());
}

// A backfill over two folders cut in the second's first batch, then taken up again (as a restart's
// new task does, with the account's context handed on): the figure goes on from where it was,
// since the first folder stays filled, and ends at 1. The first, reopened with nothing older in its
// window, is marked as holding its history.
TEST_F(BackfillBatches, a_backfill_taken_up_again_goes_on_with_its_figure) {
  const std::string raw = "From: a@example.org\r\nSubject: kept\r\nDate: Tue, 5 Mar 2024 10:00:00 +0000\r\n\r\nhi\r\n";
  ASSERT_TRUE(dv->save("Archive", raw));
  SyncFolder archive{fx.mailbox("acc", "Archive", "archive"), "Archive", false, true, MailboxRole::Archive};
  auto synced = run(sync_one_mailbox(ctx, *session, {archive}, archive));
  ASSERT_TRUE(synced) << fmt_sync_error(synced.error());
  // Its older mail is still to be looked for, as after a wider depth.
  fx.exec("UPDATE mailboxes SET backfill_state = 'pending' WHERE id = '" + archive.mailbox_id + "'");

  AccountTaskHooks hooks;
  // The task is cut at the end of the first batch that stored threads (the inbox's), before its
  // floor is saved, as a restart cuts it.
  hooks.ops.resolve_pending_targets = [&](MailStore&) -> StoreResult<void> {
    return std::unexpected(mail_error_msg("the task was replaced"));
  };
  // Slower than the interval between reports, so each chunk stored is told, the batch's last too.
  auto slow = through_proxy({.slow = test::kHeaderFetch, .slow_seconds = 0.3});
  ASSERT_TRUE(slow);
  auto rx = events->subscribe();
  auto stopped = run(run_backfill(*slow, {archive, inbox}, account, hooks));
  (void)run(logout(*slow));
  ASSERT_FALSE(stopped);
  const Seen first = drain(rx);
  ASSERT_FALSE(first.progress.empty());
  // The archive's half and the inbox's first batch, of which the floor saved holds none.
  EXPECT_DOUBLE_EQ(first.progress.back(), 0.5 + 0.5 * 700 / kGenerated);
  EXPECT_EQ(first.idle, 0) << "a cut task says no end";

  // The new task's context, with the account's backfill handed on.
  AccountContext restarted = account;
  restarted.cancelled = std::make_shared<std::atomic<bool>>(false);
  auto rest = run(run_backfill(*session, {archive, inbox}, restarted, AccountTaskHooks{}));
  ASSERT_TRUE(rest) << fmt_sync_error(rest.error());
  const Seen second = drain(rx);
  ASSERT_FALSE(second.progress.empty());
  std::vector<double> figures = first.progress;
  figures.insert(figures.end(), second.progress.begin(), second.progress.end());
  for (std::size_t i = 1; i < figures.size(); ++i)
    EXPECT_GE(figures[i], figures[i - 1]) << "the figure went back at report " << i << " of " << figures.size();
  EXPECT_DOUBLE_EQ(second.progress.back(), 1.0);
  // The archive had nothing older: its history is held all the same.
  EXPECT_EQ(fx.scalar_text("SELECT backfill_state FROM mailboxes WHERE id = '" + archive.mailbox_id + "'"), "done");
  EXPECT_TRUE(account.backfill->lock_ignoring_poison()->folders.empty()) << "a finished backfill is forgotten: "
      << fx.scalar_text("SELECT group_concat(path || '=' || COALESCE(backfill_state, 'null') || '/' || COALESCE(uidvalidity, 'null'), ' ') FROM mailboxes");
}

// A folder the server holds back keeps its part of the figure: the first run's figure stops at the
// inbox's part instead of saying the whole history, and the backfill waits for that folder with it,
// the account said idle with the figure and the plan naming the folder; once the folder answers,
// the next run fills its part from there and ends at 1. The archive is refused as the backfill
// reaches it, or was held before it began (its SELECT refused, or its STATUS broken, the retry not
// due yet), or was refused from the start, so no pass ever looked at it.
enum class Held : std::uint8_t { as_reached, select_before, status_before, from_the_start };

class RefusedFolder : public BackfillBatches {
 protected:
  void check(Held how) {
    std::vector<std::string> raws;
    for (int i = 0; i < 300; ++i)
      raws.push_back("From: a@example.org\r\nSubject: kept " + std::to_string(i) + "\r\nMessage-ID: <archive" +
                     std::to_string(i) + "@x>\r\nDate: Tue, 5 Mar 2024 10:00:00 +0000\r\n\r\nhi\r\n");
    ASSERT_TRUE(dv->add_messages("Archive", raws));
    SyncFolder archive{fx.mailbox("acc", "Archive", "archive"), "Archive", false, true, MailboxRole::Archive};
    if (how != Held::from_the_start) {
      auto synced = run(sync_one_mailbox(ctx, *session, {archive}, archive));
      ASSERT_TRUE(synced) << fmt_sync_error(synced.error());
      ASSERT_TRUE(synced->backfill_pending) << "a first pass of 200 of its 300";
    }

    auto refusing = through_proxy({.refuse = R"(\S+ SELECT "?Archive"?( .*)?)"});
    ASSERT_TRUE(refusing);
    if (how != Held::as_reached) {
      FolderFault fault;
      fault.path = "Archive";
      fault.work = how == Held::status_before ? FolderWork::status : FolderWork::sync;
      fault.command = how == Held::status_before ? "STATUS" : "SELECT";
      fault.words = "Locked";
      (void)note_folder_refused(*account.folder_faults, archive.mailbox_id, fault, now_ms(), {});
    }
    auto rx = events->subscribe();
    auto first = run(run_backfill(*refusing, {archive, inbox}, account, AccountTaskHooks{}));
    ASSERT_TRUE(first) << fmt_sync_error(first.error());
    ASSERT_TRUE(folder_last_error(*account.folder_faults, archive.mailbox_id).has_value()) << "not refused";
    const Seen waiting = drain(rx);
    ASSERT_FALSE(waiting.progress.empty());
    EXPECT_DOUBLE_EQ(waiting.progress.back(), 0.5) << "the inbox's half, not the whole history";
    EXPECT_EQ(waiting.idle, 1);
    EXPECT_EQ(waiting.idle_progress, 0.5) << "the page keeps its line while the fetch waits";
    EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), kGenerated + (how == Held::from_the_start ? 0 : 200));
    {
      const BackfillPlan left = *account.backfill->lock_ignoring_poison();
      EXPECT_EQ(left.shown, 0.5);
      EXPECT_TRUE(left.under_way) << "the backfill waits for the folder";
      EXPECT_EQ(backfill_waits_on(left), archive.mailbox_id);
    }
    EXPECT_TRUE(history_faults(account)) << "the backfill stays wanted";
    EXPECT_FALSE(backfill_held_folder_due(account, now_ms())) << "not before the folder's delay";
    EXPECT_TRUE(backfill_held_folder_due(account, now_ms() + 31'000)) << "asked for again once it may be tried";

    // The archive answers again, as after its retry delay; the status phase syncs a folder no pass
    // looked at before the backfill runs.
    ASSERT_TRUE(proxy->arm_refusal(false));
    ASSERT_TRUE(clear_folder_fault(*account.folder_faults, archive.mailbox_id,
                                   how == Held::status_before ? FolderWork::status : FolderWork::sync));
    EXPECT_TRUE(backfill_held_folder_due(account, now_ms()));
    if (how == Held::from_the_start) {
      auto synced = run(sync_one_mailbox(ctx, *session, {archive}, archive));
      ASSERT_TRUE(synced) << fmt_sync_error(synced.error());
    }
    auto second = run(run_backfill(*refusing, {archive, inbox}, account, AccountTaskHooks{}));
    (void)run(logout(*refusing));
    ASSERT_TRUE(second) << fmt_sync_error(second.error());
    const Seen answered = drain(rx);
    ASSERT_FALSE(answered.progress.empty());
    std::vector<double> figures = waiting.progress;
    figures.insert(figures.end(), answered.progress.begin(), answered.progress.end());
    for (std::size_t i = 1; i < figures.size(); ++i)
      EXPECT_GE(figures[i], figures[i - 1]) << "the figure went back at report " << i << " of " << figures.size();
    EXPECT_DOUBLE_EQ(answered.progress.back(), 1.0);
    EXPECT_EQ(answered.idle_progress, std::nullopt) << "the fetch's end is said without a figure";
    EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), kGenerated + 300);
    EXPECT_TRUE(account.backfill->lock_ignoring_poison()->folders.empty()) << "the finished backfill is forgotten";
    EXPECT_FALSE(history_faults(account));
  }
};

TEST_F(RefusedFolder, as_the_backfill_reaches_it_keeps_its_part_of_the_figure_until_it_answers) { check(Held::as_reached); }
TEST_F(RefusedFolder, held_before_the_backfill_began_keeps_its_part_of_the_figure_until_it_answers) {
  check(Held::select_before);
}
TEST_F(RefusedFolder, held_for_its_status_keeps_its_part_of_the_figure_until_it_answers) {
  check(Held::status_before);
}
TEST_F(RefusedFolder, refused_from_the_start_keeps_its_part_of_the_figure_until_it_answers) {
  check(Held::from_the_start);
}

// A session that cannot read the window's search answer (its bound on numbers is below the
// folder's 1,234 UIDs): neither a sync pass nor the backfill takes the missing answer for an
// empty folder. The pass goes on without its search, which waits with the reason; the backfill
// fails with it; and nothing is forgotten, marked done or moved on.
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
  // As the account task does: the session's folders open through the account's gate.
  narrow.gate = make_folder_gate(account);

  auto pass = run(sync_one_mailbox(ctx, narrow, {inbox}, inbox));
  ASSERT_TRUE(pass) << fmt_sync_error(pass.error());
  EXPECT_TRUE(pass->vanished_uids.empty()) << "the missing answer was taken for an empty folder";
  EXPECT_EQ(step_last_error(*account.folder_faults, inbox.mailbox_id, FolderWork::listing),
            "message listing: UID SEARCH: SEARCH answer could not be read: more than 1000 numbers");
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

// A server whose search for every message lists none while the folder counts 1,234 (a proxy
// empties each SEARCH answer): neither a sync pass nor the backfill takes the answer for an empty
// folder. Both fail with words saying the answer contradicts the count, and nothing is forgotten,
// marked done or moved on; once the server answers whole, the backfill fills the folder.
TEST_F(BackfillBatches, an_empty_search_answer_the_folders_count_contradicts_changes_nothing) {
  const std::string cursor = "SELECT uidvalidity || ':' || uidnext || ':' || floor_uid || ':' || backfill_state "
                             "FROM mailboxes WHERE id = '" + inbox.mailbox_id + "'";
  const std::string before = fx.scalar_text(cursor);
  auto emptied = through_proxy({.rewrite = R"(\* SEARCH[^\r]*)", .rewrite_to = "* SEARCH"});
  ASSERT_TRUE(emptied);
  const std::string why =
      "the search for every message listed none, which contradicts the folder's count of " + std::to_string(kGenerated) +
      " messages";

  // The folder's answer could not be taken, the connection is in step: the backfill passes over the
  // folder, which keeps the words and waits its delay.
  auto backfill = run(run_backfill(*emptied, {inbox}, account, AccountTaskHooks{}));
  ASSERT_TRUE(backfill) << fmt_sync_error(backfill.error());
  EXPECT_EQ(folder_last_error(*account.folder_faults, inbox.mailbox_id), "UID SEARCH: " + why);
  EXPECT_EQ(fx.scalar_text(cursor), before);
  // The folder waits out its delay: a pass meets the gate's words and sends nothing.
  const std::size_t asked = proxy->received().size();
  auto pass = run(sync_one_mailbox(ctx, *emptied, {inbox}, inbox));
  EXPECT_FALSE(pass);
  if (!pass) EXPECT_EQ(fmt_sync_error(pass.error()), "the folder can't be opened now: UID SEARCH: " + why);
  EXPECT_EQ(proxy->received().size(), asked) << "a held folder was sent a command";
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), 200);
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = '" + inbox.mailbox_id + "'"), 200);
  EXPECT_EQ(fx.scalar_text(cursor), before);
  EXPECT_EQ(fx.scalar_text(cursor).substr(fx.scalar_text(cursor).rfind(':') + 1), "pending");

  // The server answers whole again, and the folder's delay is over.
  ASSERT_TRUE(proxy->arm(false));
  ASSERT_TRUE(clear_folder_fault(*account.folder_faults, inbox.mailbox_id, FolderWork::backfill));
  auto filled = run(run_backfill(*emptied, {inbox}, account, AccountTaskHooks{}));
  (void)run(logout(*emptied));
  ASSERT_TRUE(filled) << fmt_sync_error(filled.error());
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), kGenerated);
  EXPECT_EQ(fx.scalar_text("SELECT backfill_state FROM mailboxes WHERE id = '" + inbox.mailbox_id + "'"), "done");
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

// A server that takes a while over each chunk of headers (a proxy holds each header FETCH 0.3 s,
// more than the interval between reports): the figure moves with every chunk stored, not once per
// batch of 500.
TEST_F(BackfillBatches, on_a_slow_server_the_figure_moves_with_every_chunk) {
  auto slow = through_proxy({.slow = test::kHeaderFetch, .slow_seconds = 0.3});
  ASSERT_TRUE(slow);
  auto rx = events->subscribe();
  auto done = run(run_backfill(*slow, {inbox}, account, AccountTaskHooks{}));
  (void)run(logout(*slow));
  ASSERT_TRUE(done) << fmt_sync_error(done.error());
  std::vector<double> expected;
  for (int held = 200; held < kGenerated; held += 100) expected.push_back(static_cast<double>(held) / kGenerated);
  expected.push_back(1.0);
  const Seen seen = drain(rx);
  ASSERT_EQ(seen.progress.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_DOUBLE_EQ(seen.progress[i], expected[i]) << i;
  EXPECT_EQ(seen.threads_changed, 3) << "thread events still go out once per batch";
}

// Another task of the account (the one a restart replaced, finishing its batch) saves a lower floor
// while this backfill runs: the next chunk starts below that floor, so what it stored is not asked
// for again. Here the floor is lowered by 300 as the first batch ends.
TEST_F(BackfillBatches, each_chunk_starts_below_the_floor_last_saved) {
  auto counted = through_proxy({});
  ASSERT_TRUE(counted);
  const std::string floor_sql = "SELECT floor_uid FROM mailboxes WHERE id = '" + inbox.mailbox_id + "'";
  const std::int64_t first_floor = fx.scalar(floor_sql);  // the first pass's lowest UID
  const std::int64_t batch_floor = first_floor - 500;
  const std::int64_t saved_elsewhere = batch_floor - 300;
  AccountTaskHooks hooks;
  int batches = 0;
  hooks.ops.resolve_pending_targets = [&](MailStore& store) -> StoreResult<void> {
    if (++batches == 1) {
      auto conn = store.write();
      auto st = TRY(conn->cached("UPDATE mailboxes SET floor_uid = ?2 WHERE id = ?1"));
      TRY(st.bind(1, inbox.mailbox_id).bind(2, saved_elsewhere).run());
    }
    return {};
  };
  auto done = run(run_backfill(*counted, {inbox}, account, hooks));
  (void)run(logout(*counted));
  ASSERT_TRUE(done) << fmt_sync_error(done.error());

  // Only the chunk asked for ahead, before the floor moved, is asked for again (and not stored).
  const auto asked = test::header_fetch_uids(proxy->received(), [](int) { return true; });
  const std::int64_t ahead_floor = batch_floor - static_cast<std::int64_t>(kHeaderChunk);
  std::size_t ahead = 0, past_ahead = 0;
  for (std::int64_t uid = saved_elsewhere; uid < batch_floor; ++uid)
    (uid >= ahead_floor ? ahead : past_ahead) += asked.count(static_cast<std::uint32_t>(uid));
  EXPECT_EQ(past_ahead, 0u) << "UIDs below the other task's floor were asked for";
  EXPECT_LE(ahead, kHeaderChunk);
  EXPECT_EQ(asked.size(), static_cast<std::size_t>(kGenerated - 200 - 300) + ahead) << "every other UID once";
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), kGenerated - 300);
  EXPECT_EQ(fx.scalar(floor_sql), 1);
  EXPECT_EQ(fx.scalar_text("SELECT backfill_state FROM mailboxes WHERE id = '" + inbox.mailbox_id + "'"), "done");
}

}  // namespace
}  // namespace tevra
