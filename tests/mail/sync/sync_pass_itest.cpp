// Whole sync passes against Dovecot: first sync, new mail and expunges, a
// recreated folder, flag changes by CONDSTORE and by the sweep, and what the
// counts and mailbox list answer afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "mail/host/folder_gate.h"
#include "mail/store/kv.h"
#include "mail/sync/counts.h"
#include "mail/sync/cursor_store.h"
#include "mail/sync/headers_parse.h"
#include "mail/sync/imap_select.h"
#include "mail/sync/reconcile.h"
#include "mail/sync/sync_one.h"
#include "peers/async.h"
#include "peers/dovecot.h"
#include "peers/imap_proxy.h"
#include "support/mail_fixture.h"
#include "support/folder_open.h"
#include "util/time.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

std::string raw(const std::string& id, const std::string& subject, const std::string& extra = {},
                const std::string& body = "Hello\r\n") {
  std::string m = "From: Carol <carol@example.org>\r\nTo: alice@example.test\r\nSubject: " + subject +
                  "\r\nDate: Tue, 5 Mar 2024 10:00:00 +0000\r\n";
  if (!id.empty()) m += "Message-ID: <" + id + ">\r\n";
  return m + extra + "\r\n" + body;
}

// A Dovecot account synced into a fresh mail store.
class SyncPass {
 public:
  explicit SyncPass(const peers::DovecotOptions& options = {}) {
    auto dv = peers::Dovecot::start(options);
    if (!dv) throw std::runtime_error(dv.error());
    dv_ = std::move(*dv);
    fx.account("acc", dv_->user);
    ctx.store = fx.handle();
    ctx.account_id = "acc";
    ctx.events = events;
    open();
  }
  // A session to Dovecot, or to a proxy in front of it listening on `port`.
  void open(std::optional<std::uint16_t> port = std::nullopt) {
    SessionOptions o;
    o.connect_timeout = 5s;
    o.read_timeout = 10s;
    o.write_timeout = 10s;
    auto s = run(open_imap_session({"localhost", port.value_or(dv_->port())},
                                   {LoginKind::Password, dv_->user, dv_->password}, o));
    if (!s) throw std::runtime_error(s.error());
    session.emplace(std::move(*s));
  }
  SyncFolder folder(const std::string& path, MailboxRole role) {
    const std::string id = fx.mailbox("acc", path, std::string(mailbox_role_text(role)));
    SyncFolder f{id, path, role == MailboxRole::Inbox, true, role};
    folders.push_back(f);
    return f;
  }
  SyncChanges sync(const SyncFolder& f) {
    auto r = run(sync_one_mailbox(ctx, *session, folders, f));
    if (!r) throw std::runtime_error(fmt_sync_error(r.error()));
    return std::move(*r);
  }
  void server(const std::vector<std::string>& args) {
    std::vector<std::string> full{args.front(), args.at(1), "-u", dv_->user};
    full.insert(full.end(), args.begin() + 2, args.end());
    auto r = dv_->doveadm(full);
    if (!r) throw std::runtime_error(r.error());
  }
  peers::Dovecot& dv() { return *dv_; }
  std::vector<MailEvent> drain() {
    std::vector<MailEvent> out;
    for (;;) {
      auto v = receiver.try_recv();
      if (auto* e = std::get_if<MailEvent>(&v)) out.push_back(std::move(*e));
      else return out;
    }
  }
  std::int64_t scalar(const std::string& sql) { return fx.scalar(sql); }

  test::MailFixture fx;
  std::shared_ptr<MailEventBus> events = std::make_shared<MailEventBus>(64);
  MailEventBus::Receiver receiver = events->subscribe();
  SyncContext ctx;
  peers::AsyncRunner run;
  std::optional<ImapSession> session;
  std::vector<SyncFolder> folders;

 private:
  std::unique_ptr<peers::Dovecot> dv_;
};

std::vector<std::string> event_kinds(const std::vector<MailEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(mail_event_json(e)["kind"].get<std::string>());
  return out;
}

TEST(SyncPassDovecot, first_sync_then_new_mail_expunges_and_flags) {
  SyncPass p;
  const SyncFolder inbox = p.folder("INBOX", MailboxRole::Inbox);
  ASSERT_TRUE(p.dv().add_messages(
      "INBOX", {raw("root@x", "Plan"), raw("reply@x", "Re: Plan", "In-Reply-To: <root@x>\r\nReferences: <root@x>\r\n"),
                raw("", "No id at all"),
                raw("att@x", "Report", "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n",
                    "--b\r\nContent-Type: text/plain\r\n\r\nsee\r\n--b\r\nContent-Type: application/pdf\r\n"
                    "Content-Disposition: attachment; filename=\"r.pdf\"\r\n\r\nJVBERi0x\r\n--b--\r\n"),
                raw("cal@x", "Meeting", "Content-Type: text/calendar; method=REQUEST\r\n", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n")}));
  p.server({"flags", "add", "\\Seen", "mailbox", "INBOX", "uid", "1:2"});

  const SyncChanges first = p.sync(inbox);
  EXPECT_EQ(first.fetched_uids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(first.new_mail_threads.empty()) << "nothing is new on a first pass";
  EXPECT_FALSE(first.backfill_pending);
  EXPECT_EQ(first.touched_threads.size(), 4u);
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM messages"), 5);
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = 'acc|INBOX'"), 5);
  EXPECT_EQ(p.scalar("SELECT COUNT(DISTINCT thread_id) FROM messages WHERE message_id IN ('root@x', 'reply@x')"), 1);
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM thread_views"), 4);
  EXPECT_EQ(p.scalar("SELECT has_attachments FROM messages WHERE message_id = 'att@x'"), 1);
  EXPECT_EQ(p.scalar("SELECT has_invite FROM messages WHERE message_id = 'cal@x'"), 1);
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'report'"), 1);
  EXPECT_EQ(p.scalar("SELECT unread_count FROM thread_views tv JOIN messages m ON m.thread_id = tv.thread_id "
                     "WHERE m.message_id = 'root@x'"), 0);
  EXPECT_EQ(p.scalar("SELECT uidnext * 10 + floor_uid FROM mailboxes WHERE id = 'acc|INBOX'"), 61);
  EXPECT_EQ(p.fx.scalar_text("SELECT backfill_state FROM mailboxes WHERE id = 'acc|INBOX'"), "done");
  EXPECT_EQ(p.scalar("SELECT push FROM accounts"), 1);  // Dovecot announces IDLE
  EXPECT_GT(p.scalar("SELECT last_synced_ms FROM accounts"), 0);
  EXPECT_EQ(event_kinds(p.drain()), (std::vector<std::string>{"threads_changed", "counts"}));

  // Counts and the mailbox list see what the pass stored: 3 unread threads.
  auto counts = compute_counts(p.fx.store());
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->by_view_key.at("mailbox:acc|INBOX"), 3);
  EXPECT_EQ(counts->badge, 3);
  auto list = list_mailboxes(p.fx.store(), "acc");
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].unread * 10 + (*list)[0].total, 34);

  // Nothing changed on the server: nothing to do, no event.
  const SyncChanges idle = p.sync(inbox);
  EXPECT_TRUE(idle.fetched_uids.empty() && idle.vanished_uids.empty() && idle.touched_threads.empty());
  EXPECT_TRUE(p.drain().empty());

  // New mail, an expunge and a flag change arrive together.
  ASSERT_TRUE(p.dv().add_messages("INBOX", {raw("late@x", "Re: Plan", "References: <root@x>\r\n")}));
  p.server({"expunge", "mailbox", "INBOX", "uid", "3"});
  p.server({"flags", "add", "\\Flagged", "mailbox", "INBOX", "uid", "4"});
  p.server({"flags", "remove", "\\Seen", "mailbox", "INBOX", "uid", "1"});
  const SyncChanges next = p.sync(inbox);
  EXPECT_EQ(next.fetched_uids, std::vector<std::uint32_t>{6});
  EXPECT_EQ(next.vanished_uids, std::vector<std::uint32_t>{3});
  EXPECT_EQ(next.flag_changes, 2u);
  const std::string plan = p.fx.scalar_text("SELECT thread_id FROM messages WHERE message_id = 'root@x'");
  EXPECT_EQ(next.new_mail_threads, std::set<std::string>{plan});
  EXPECT_EQ(next.inbox_new_threads, std::set<std::string>{plan});
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM messages WHERE subject = 'No id at all'"), 0);
  EXPECT_EQ(p.scalar("SELECT flags FROM messages WHERE message_id = 'att@x'"), 2);
  EXPECT_EQ(p.scalar("SELECT flags FROM messages WHERE message_id = 'root@x'"), 0);
  EXPECT_EQ(p.scalar("SELECT message_count FROM thread_views WHERE thread_id = '" + plan + "'"), 3);
  EXPECT_EQ(event_kinds(p.drain()), (std::vector<std::string>{"threads_changed", "new_mail", "counts"}));
}

TEST(SyncPassDovecot, recreated_folder_resets_and_large_folder_leaves_backfill) {
  SyncPass p;
  const SyncFolder work = p.folder("Work", MailboxRole::Custom);
  std::vector<std::string> many;
  for (int i = 1; i <= 230; ++i) many.push_back(raw("w" + std::to_string(i) + "@x", "Item " + std::to_string(i)));
  ASSERT_TRUE(p.dv().add_messages("Work", many));

  const SyncChanges first = p.sync(work);
  ASSERT_EQ(first.fetched_uids.size(), 200u);
  EXPECT_EQ(first.fetched_uids.front(), 31u);  // the newest 200
  EXPECT_TRUE(first.backfill_pending);
  EXPECT_EQ(p.fx.scalar_text("SELECT floor_uid || backfill_state FROM mailboxes WHERE id = 'acc|Work'"), "31pending");

  // A later pass fetches only what is new above the floor and keeps the backfill pending.
  ASSERT_TRUE(p.dv().add_messages("Work", {raw("w231@x", "Item 231")}));
  const SyncChanges second = p.sync(work);
  EXPECT_EQ(second.fetched_uids, std::vector<std::uint32_t>{231});
  EXPECT_TRUE(second.backfill_pending);
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM message_mailboxes"), 201);

  // The folder is deleted and created again: new UIDVALIDITY, stored UIDs void. Our session goes
  // first: Dovecot answers "Mailbox was deleted under us" to a session that still has it selected,
  // sometimes even to the next session while the old one is being torn down.
  p.session.reset();
  p.server({"mailbox", "delete", "Work"});
  p.server({"mailbox", "create", "Work"});
  // A recreated folder may get its old UIDVALIDITY back within the same second.
  p.server({"mailbox", "update", "--uid-validity", "4000000123", "Work"});
  ASSERT_TRUE(p.dv().add_messages("Work", {raw("fresh@x", "Fresh"), raw("w5@x", "Item 5")}));
  p.open();
  const SyncChanges reset = p.sync(work);
  EXPECT_TRUE(reset.uidvalidity_reset);
  EXPECT_EQ(reset.fetched_uids, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_FALSE(reset.backfill_pending);
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM messages"), 2);
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM thread_views"), 2);
}

TEST(SyncPassDovecot, flag_sweep_without_condstore) {
  SyncPass p({.capabilities = "IMAP4rev1 IDLE UIDPLUS"});
  ASSERT_FALSE(p.session->caps.condstore);
  const SyncFolder inbox = p.folder("INBOX", MailboxRole::Inbox);
  ASSERT_TRUE(p.dv().add_messages("INBOX", {raw("a@x", "A"), raw("b@x", "B"), raw("c@x", "C")}));
  p.sync(inbox);
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM mailboxes WHERE highestmodseq IS NULL"), 1);
  p.server({"flags", "add", "\\Seen \\Answered", "mailbox", "INBOX", "uid", "2"});
  const SyncChanges next = p.sync(inbox);
  EXPECT_EQ(next.flag_changes, 1u);
  EXPECT_EQ(p.scalar("SELECT flags FROM messages WHERE message_id = 'b@x'"), 5);
  auto cursor = kv_get(p.fx.store(), "flagdiff:acc|INBOX");
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, std::optional<std::string>("0"));  // the whole folder fit one sweep
}

TEST(SyncPassDovecot, failed_pass_leaves_cursor_and_last_sync_alone) {
  SyncPass p;
  const SyncFolder gone{"acc|Gone", "Gone", false, true, MailboxRole::Custom};
  auto r = p.run(sync_one_mailbox(p.ctx, *p.session, p.folders, gone));
  ASSERT_FALSE(r);
  EXPECT_TRUE(fmt_sync_error(r.error()).starts_with("imap: imap:")) << fmt_sync_error(r.error());
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM accounts WHERE last_synced_ms IS NULL AND push IS NULL"), 1);
}

TEST(SyncPassDovecot, cancelled_pass_stores_nothing_and_keeps_the_cursor) {
  SyncPass p;
  const SyncFolder inbox = p.folder("INBOX", MailboxRole::Inbox);
  ASSERT_TRUE(p.dv().add_messages("INBOX", {raw("a@x", "A"), raw("b@x", "B")}));
  p.ctx.cancelled = std::make_shared<std::atomic<bool>>(true);
  auto r = p.run(sync_one_mailbox(p.ctx, *p.session, p.folders, inbox));
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt_sync_error(r.error()), "cancelled");
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM mailboxes WHERE uidnext IS NULL AND uidvalidity IS NULL"), 1);
  // Cleared, the next pass does the whole first sync.
  p.ctx.cancelled->store(false);
  EXPECT_EQ(p.sync(inbox).fetched_uids.size(), 2u);
}

TEST(SyncPassDovecot, passes_over_one_mailbox_take_turns) {
  using namespace boost::asio::experimental::awaitable_operators;
  SyncPass p;
  const SyncFolder inbox = p.folder("INBOX", MailboxRole::Inbox);
  ASSERT_TRUE(p.dv().add_messages("INBOX", {raw("a@x", "A"), raw("b@x", "B"), raw("c@x", "C")}));
  ImapSession first = std::move(*p.session);
  p.open();
  // Side by side, as the session loop and the IDLE task would run them.
  auto [one, two] = p.run(sync_one_mailbox(p.ctx, first, p.folders, inbox) &&
                          sync_one_mailbox(p.ctx, *p.session, p.folders, inbox));
  ASSERT_TRUE(one && two);
  // The second ran after the first had stored everything, so it fetched nothing again.
  EXPECT_EQ(one->fetched_uids.size() + two->fetched_uids.size(), 3u);
  EXPECT_TRUE(one->fetched_uids.empty() || two->fetched_uids.empty());
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM message_mailboxes"), 3);
}

// Every header chunk of every call is stored on the store's one thread, not on
// a thread of its own; the calls still store everything, in order.
TEST(SyncPassDovecot, header_chunks_are_stored_on_one_long_lived_thread) {
  SyncPass p;
  const SyncFolder work = p.folder("Work", MailboxRole::Custom);
  std::vector<std::string> many;
  for (int i = 1; i <= 450; ++i) many.push_back(raw("c" + std::to_string(i) + "@x", "Chunked " + std::to_string(i)));
  ASSERT_TRUE(p.dv().add_messages("Work", many));
  std::mutex mutex;
  std::set<pid_t> storing;  // kernel thread ids: never reused soon, unlike std::thread::id
  p.ctx.classify = [&](const ParsedHeaders& h) {
    std::lock_guard lock(mutex);
    storing.insert(::gettid());
    return default_classification(h);
  };
  auto selected = p.run(select_mailbox(*p.session, "Work"));
  ASSERT_TRUE(selected) << selected.error();
  const MailboxChooser chooser = [&](const HeaderRecord&) { return std::vector<std::string>{work.mailbox_id}; };
  // Two calls, as two backfill batches: 250 newest first, then the 200 below.
  for (const auto& [from, to] : {std::pair{450u, 201u}, std::pair{200u, 1u}}) {
    std::vector<std::uint32_t> uids;
    for (std::uint32_t u = from; u >= to; --u) uids.push_back(u);
    SyncChanges changes;
    auto r = p.run(fetch_and_store_headers(*p.session, p.ctx, work.mailbox_id, selected->uid_validity, uids, chooser,
                                           changes, 4294967295u));
    ASSERT_TRUE(r) << fmt_sync_error(r.error());
  }
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM message_mailboxes"), 450);
  EXPECT_EQ(storing.size(), 1u) << "five chunks stored on " << storing.size() << " threads";
  EXPECT_FALSE(storing.contains(::gettid()));
}

// Headers whose stored fields are large (recipient lists at the field bound): a chunk of them holds
// far more than the bound a chunk may hold, so it is stored in parts as it is read, and the chunk
// after it, fetched ahead, is let go and fetched again. Everything is stored, each reply in its
// parent's thread wherever the cut between the parts fell.
TEST(SyncPassDovecot, a_chunk_of_heavy_headers_is_stored_in_parts) {
  SyncPass p;
  const SyncFolder work = p.folder("Work", MailboxRole::Custom);
  std::string to = "To: ";
  for (int i = 0; to.size() < kHeaderFieldBound + 50'000; ++i)
    to += "Person " + std::to_string(i) + " <p" + std::to_string(i) + "@example.org>,\r\n ";
  to += "last@example.org\r\n";
  std::vector<std::string> many;
  for (int i = 1; i <= 150; ++i) {
    const std::string id = "h" + std::to_string(i) + "@x";
    const std::string parent = "h" + std::to_string(i - 1) + "@x";
    many.push_back(raw(id, "Heavy " + std::to_string(i), to + (i % 2 == 0 ? "References: <" + parent + ">\r\n" : "")));
  }
  ASSERT_TRUE(p.dv().add_messages("Work", many));
  auto selected = p.run(select_mailbox(*p.session, "Work"));
  ASSERT_TRUE(selected) << selected.error();
  const MailboxChooser chooser = [&](const HeaderRecord&) { return std::vector<std::string>{work.mailbox_id}; };
  std::vector<std::uint32_t> first, second;
  for (std::uint32_t u = 150; u >= 51; --u) first.push_back(u);
  for (std::uint32_t u = 50; u >= 1; --u) second.push_back(u);
  HeaderLookahead ahead;
  ahead.next = second;
  for (const auto* uids : {&first, &second}) {
    SyncChanges changes;
    auto r = p.run(fetch_and_store_headers(*p.session, p.ctx, work.mailbox_id, selected->uid_validity, *uids, chooser,
                                           changes, 4294967295u, &ahead));
    ASSERT_TRUE(r) << fmt_sync_error(r.error());
    ahead.next.clear();
  }
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM message_mailboxes"), 150);
  EXPECT_EQ(p.scalar("SELECT COUNT(DISTINCT thread_id) FROM messages"), 75) << "a reply left its parent's thread";
  // Each list is kept up to the bound, in whole addresses.
  const std::string stored = p.fx.scalar_text("SELECT to_json FROM messages WHERE message_id = 'h7@x'");
  EXPECT_GT(stored.size(), kHeaderFieldBound / 2);
  EXPECT_TRUE(stored.ends_with("@example.org\"}]")) << stored.substr(stored.size() - 80);
  EXPECT_EQ(stored.find("last@example.org"), std::string::npos);
}

// Under a twelve-month window, a proxy in front of Dovecot answers every search with none for a
// while (a faulty server): the pass then goes on without the search, keeping the three stored
// messages, and once the answers are right again nothing is fetched again. Taking the empty answer
// would have forgotten them and fetched them all once more.
TEST(SyncPassDovecot, searches_answered_with_none_by_fault_forget_nothing_in_the_window) {
  SyncPass p;
  const SyncFolder inbox = p.folder("INBOX", MailboxRole::Inbox);
  ASSERT_TRUE(p.dv().add_messages("INBOX", {raw("a@x", "A"), raw("b@x", "B"), raw("c@x", "C")}));
  auto proxy = peers::ImapProxy::start(p.dv().port(), {.rewrite = R"(\* SEARCH[ 0-9]*)", .rewrite_to = "* SEARCH",
                                                       .armed = false});
  ASSERT_TRUE(proxy) << proxy.error();
  p.open((*proxy)->port());
  p.ctx.since_ms = now_ms() - 365LL * 86'400'000;
  EXPECT_EQ(p.sync(inbox).fetched_uids, (std::vector<std::uint32_t>{1, 2, 3}));

  ASSERT_TRUE((*proxy)->arm(true));
  testing::internal::CaptureStderr();
  auto faulted = p.run(sync_one_mailbox(p.ctx, *p.session, p.folders, inbox));
  const std::string told = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(faulted) << fmt_sync_error(faulted.error());
  EXPECT_TRUE(faulted->vanished_uids.empty()) << "the empty answer was taken";
  EXPECT_NE(told.find(" listed none, but 3 held messages are still on the server"), std::string::npos) << told;
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = 'acc|INBOX'"), 3);

  ASSERT_TRUE((*proxy)->arm(false));
  EXPECT_TRUE(p.sync(inbox).fetched_uids.empty());
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = 'acc|INBOX'"), 3);
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM messages"), 3);
  int header_fetches = 0;
  for (const auto& [connection, line] : (*proxy)->received())
    header_fetches += line.find("BODY.PEEK[HEADER]") != std::string::npos;
  EXPECT_EQ(header_fetches, 1) << "the stored messages were fetched again";
}

// The steps of a pass whose trouble is their own, against Dovecot behind a proxy that refuses them
// or cuts the connection on them, with the account's gate on the session as the account task sets
// it (a first wait of an hour, so a step it holds stays held while the test runs).
const std::string kFlagFetch = R"(\S+ UID FETCH \S+ \(UID FLAGS MODSEQ\) \(CHANGEDSINCE \d+\))";

AccountContext account_of(SyncPass& p) {
  AccountContext account;
  account.account_id = "acc";
  account.store = p.fx.handle();
  account.folder_retry = {1h, 2h};
  return account;
}

// A session through the proxy on `port`, carrying the account's gate.
void open_gated(SyncPass& p, std::uint16_t port, const AccountContext& account) {
  p.open(port);
  p.session->gate = make_folder_gate(account);
}

// The step's delay has passed, as its gate's clock would find it.
void step_due(const AccountContext& account, FolderWork step) {
  auto book = account.folder_faults->lock_ignoring_poison();
  auto it = book->steps.find({"acc|INBOX", step});
  ASSERT_NE(it, book->steps.end());
  it->second.next_try_ms = 0;
}

int sent(peers::ImapProxy& proxy, const std::string& needle) {
  int n = 0;
  for (const auto& [connection, line] : proxy.received()) n += line.find(needle) != std::string::npos;
  return n;
}

// INBOX's flag fetch refused: the pass takes in its new mail and keeps its mod-sequence where the
// flags were last read; the step waits out its delay without a command; once it answers again, the
// change made meanwhile is read. A mod-sequence moved past the unread flags would lose that change.
TEST(SyncPassSteps, a_refused_flag_fetch_costs_only_the_flags_and_loses_no_change) {
  SyncPass p;
  const SyncFolder inbox = p.folder("INBOX", MailboxRole::Inbox);
  ASSERT_TRUE(p.dv().add_messages("INBOX", {raw("a@x", "A"), raw("b@x", "B")}));
  auto proxy = peers::ImapProxy::start(
      p.dv().port(),
      {.refuse = kFlagFetch, .refuse_words = "[SERVERBUG] Flags can't be read now", .refuse_armed = false});
  ASSERT_TRUE(proxy) << proxy.error();
  const AccountContext account = account_of(p);
  open_gated(p, (*proxy)->port(), account);
  p.sync(inbox);
  const std::int64_t modseq = p.scalar("SELECT highestmodseq FROM mailboxes WHERE id = 'acc|INBOX'");
  (void)p.drain();

  ASSERT_TRUE((*proxy)->arm_refusal(true));
  p.server({"flags", "add", "\\Flagged", "mailbox", "INBOX", "uid", "2"});
  ASSERT_TRUE(p.dv().add_messages("INBOX", {raw("c@x", "C")}));
  const SyncChanges refused = p.sync(inbox);
  EXPECT_EQ(refused.fetched_uids, std::vector<std::uint32_t>{3});
  EXPECT_EQ(event_kinds(p.drain()), (std::vector<std::string>{"threads_changed", "new_mail", "counts"}));
  EXPECT_EQ(p.scalar("SELECT uidnext FROM mailboxes WHERE id = 'acc|INBOX'"), 4);
  EXPECT_EQ(p.scalar("SELECT highestmodseq FROM mailboxes WHERE id = 'acc|INBOX'"), modseq);
  EXPECT_EQ(p.scalar("SELECT flags & 2 FROM messages WHERE message_id = 'b@x'"), 0);
  EXPECT_EQ(folder_last_error(*account.folder_faults, "acc|INBOX"),
            std::optional<std::string>("flag fetch: UID FETCH refused: [SERVERBUG] Flags can't be read now"));
  EXPECT_FALSE(folder_fault(*account.folder_faults, "acc|INBOX")) << "the folder itself works";

  // While the step waits, a pass asks nothing of it and still takes in new mail.
  const int asked = sent(**proxy, "CHANGEDSINCE");
  ASSERT_TRUE(p.dv().add_messages("INBOX", {raw("d@x", "D")}));
  EXPECT_EQ(p.sync(inbox).fetched_uids, std::vector<std::uint32_t>{4});
  EXPECT_EQ(sent(**proxy, "CHANGEDSINCE"), asked);

  ASSERT_TRUE((*proxy)->arm_refusal(false));
  step_due(account, FolderWork::flags);
  const SyncChanges healed = p.sync(inbox);
  EXPECT_EQ(healed.flag_changes, 1u);
  EXPECT_EQ(p.scalar("SELECT flags & 2 FROM messages WHERE message_id = 'b@x'"), 2) << "the change made meanwhile";
  EXPECT_GT(p.scalar("SELECT highestmodseq FROM mailboxes WHERE id = 'acc|INBOX'"), modseq);
  EXPECT_FALSE(folder_last_error(*account.folder_faults, "acc|INBOX")) << "the step works again";
}

// The window's search refused on a folder synced before: the pass lists the new mail by UID and
// takes it in, forgetting nothing it no longer sees; the search waits out its delay; once it
// answers, what left the folder meanwhile is forgotten.
TEST(SyncPassSteps, a_refused_window_search_takes_in_new_mail_and_forgets_nothing) {
  SyncPass p;
  const SyncFolder inbox = p.folder("INBOX", MailboxRole::Inbox);
  ASSERT_TRUE(p.dv().add_messages("INBOX", {raw("a@x", "A"), raw("b@x", "B"), raw("c@x", "C")}));
  auto proxy = peers::ImapProxy::start(
      p.dv().port(),
      {.refuse = R"(\S+ UID SEARCH ALL)", .refuse_words = "[SERVERBUG] Search failed", .refuse_armed = false});
  ASSERT_TRUE(proxy) << proxy.error();
  const AccountContext account = account_of(p);
  open_gated(p, (*proxy)->port(), account);
  p.sync(inbox);

  ASSERT_TRUE((*proxy)->arm_refusal(true));
  p.server({"expunge", "mailbox", "INBOX", "uid", "1"});
  ASSERT_TRUE(p.dv().add_messages("INBOX", {raw("d@x", "D")}));
  const SyncChanges refused = p.sync(inbox);
  EXPECT_EQ(refused.fetched_uids, std::vector<std::uint32_t>{4});
  EXPECT_TRUE(refused.vanished_uids.empty()) << "taken for gone without a listing";
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = 'acc|INBOX'"), 4);
  EXPECT_EQ(sent(**proxy, "UID FETCH 4:* (UID)"), 1);
  EXPECT_EQ(folder_last_error(*account.folder_faults, "acc|INBOX"),
            std::optional<std::string>("message listing: UID SEARCH refused: [SERVERBUG] Search failed"));

  const int searched = sent(**proxy, "UID SEARCH ALL");
  ASSERT_TRUE(p.dv().add_messages("INBOX", {raw("e@x", "E")}));
  EXPECT_EQ(p.sync(inbox).fetched_uids, std::vector<std::uint32_t>{5});
  EXPECT_EQ(sent(**proxy, "UID SEARCH ALL"), searched) << "asked while it waits out its delay";

  ASSERT_TRUE((*proxy)->arm_refusal(false));
  step_due(account, FolderWork::listing);
  const SyncChanges healed = p.sync(inbox);
  EXPECT_EQ(healed.vanished_uids, std::vector<std::uint32_t>{1});
  EXPECT_TRUE(healed.fetched_uids.empty());
  EXPECT_FALSE(folder_last_error(*account.folder_faults, "acc|INBOX"));
}

// A flag fetch at which the server closes the connection ends the pass, but only once the new mail
// it brought is stored and told and the cursor moved past it. The second such end sets the step
// aside: the next session's pass asks nothing of it and succeeds.
TEST(SyncPassSteps, a_flag_fetch_that_ends_the_session_keeps_the_pass_new_mail) {
  SyncPass p;
  const SyncFolder inbox = p.folder("INBOX", MailboxRole::Inbox);
  ASSERT_TRUE(p.dv().add_messages("INBOX", {raw("a@x", "A"), raw("b@x", "B")}));
  auto proxy = peers::ImapProxy::start(p.dv().port(), {.drop = kFlagFetch});
  ASSERT_TRUE(proxy) << proxy.error();
  const AccountContext account = account_of(p);
  open_gated(p, (*proxy)->port(), account);
  p.sync(inbox);
  const std::int64_t modseq = p.scalar("SELECT highestmodseq FROM mailboxes WHERE id = 'acc|INBOX'");
  (void)p.drain();

  p.server({"flags", "add", "\\Flagged", "mailbox", "INBOX", "uid", "2"});
  ASSERT_TRUE(p.dv().add_messages("INBOX", {raw("c@x", "C")}));
  auto cut = p.run(sync_one_mailbox(p.ctx, *p.session, p.folders, inbox));
  ASSERT_FALSE(cut) << "a pass went on over a closed connection";
  EXPECT_TRUE(std::holds_alternative<SyncErrorImap>(cut.error())) << fmt_sync_error(cut.error());
  EXPECT_EQ(p.scalar("SELECT COUNT(*) FROM messages WHERE message_id = 'c@x'"), 1);
  EXPECT_EQ(event_kinds(p.drain()), (std::vector<std::string>{"threads_changed", "new_mail", "counts"}));
  EXPECT_EQ(p.scalar("SELECT uidnext FROM mailboxes WHERE id = 'acc|INBOX'"), 4);
  EXPECT_EQ(p.scalar("SELECT highestmodseq FROM mailboxes WHERE id = 'acc|INBOX'"), modseq);
  EXPECT_FALSE(folder_last_error(*account.folder_faults, "acc|INBOX")) << "the first end only counts";

  open_gated(p, (*proxy)->port(), account);
  EXPECT_FALSE(p.run(sync_one_mailbox(p.ctx, *p.session, p.folders, inbox)));
  EXPECT_EQ(folder_last_error(*account.folder_faults, "acc|INBOX"),
            std::optional<std::string>("flag fetch: UID FETCH broke the connection: connection lost"));
  open_gated(p, (*proxy)->port(), account);
  ASSERT_TRUE(p.dv().add_messages("INBOX", {raw("d@x", "D")}));
  EXPECT_EQ(p.sync(inbox).fetched_uids, std::vector<std::uint32_t>{4});
  EXPECT_EQ(sent(**proxy, "CHANGEDSINCE"), 2) << "asked while it waits out its delay";
}

}  // namespace
}  // namespace tevra
