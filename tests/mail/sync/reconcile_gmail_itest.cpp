// A later pass over Gmail's All Mail against a scripted server: label changes
// move memberships, a gained label re-fetches the header, new mail in a muted
// thread asks for a system "done", and the exact commands sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mail/sync/reconcile.h"
#include "mail/sync/sync_one.h"
#include "peers/async.h"
#include "peers/scripted_imap.h"
#include "support/mail_fixture.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;

// Plays a scripted Gmail server to a sync pass, then checks what the pass leaves in the store, on
// the event bus and in the requests handed to ctx.ops. gmail_script alternates expected commands
// with replies, some built by header_answer, and GmailAccount seeds a store whose UIDs, cursor and
// Message-IDs fit that script, so a number changed in one has to change in the other. pass logs
// in, syncs All Mail and returns the changes. The script ends after one pass, so a further pass
// needs a new connection and a freshly seeded account.
std::string header_answer(int seq, int uid, const std::string& labels, const std::string& header) {
  return "* " + std::to_string(seq) + " FETCH (X-GM-MSGID " + std::to_string(uid) + " X-GM-LABELS (" + labels +
         ") UID " + std::to_string(uid) + " MODSEQ (600) FLAGS () INTERNALDATE \"07-Mar-2024 10:00:00 +0000\" "
         "RFC822.SIZE 10 BODYSTRUCTURE (\"text\" \"plain\" NIL NIL NIL \"7bit\" 2 1 NIL NIL NIL NIL) BODY[HEADER] {" +
         std::to_string(header.size()) + "}\r\n" + header + ")";
}

// Played for every connection: a later pass over All Mail with one new message
// (103, in a muted thread), one lost label (101) and one gained label (102).
std::string gmail_script() {
  // The header has no References or In-Reply-To line, so its thread follows from m3@x alone;
  // GmailAccount derives the muted thread's id from the same text.
  const std::string h3 = "Message-ID: <m3@x>\r\nFrom: a@b.c\r\nSubject: Muted news\r\nDate: Thu, 7 Mar 2024 10:00:00 +0000\r\n\r\n";
  const std::string h2 = "Message-ID: <m2@x>\r\nFrom: a@b.c\r\nSubject: Two\r\nDate: Tue, 5 Mar 2024 10:00:00 +0000\r\n\r\n";
  nlohmann::json script = nlohmann::json::array();
  // The doubled braces make a one-key JSON object of each step; the array's order is the order of
  // play.
  auto send = [&](const std::string& t) { script.push_back({{"send", t}}); };
  auto expect = [&](const std::string& re) { script.push_back({{"expect", re}}); };
  send("* OK Gimap ready");
  // Expected commands are regular expressions: \S+ takes whatever tag the client chose, and {tag}
  // in a reply stands for that tag.
  expect("\\S+ LOGIN .*");
  send("{tag} OK");
  expect("\\S+ CAPABILITY");
  send("* CAPABILITY IMAP4rev1 IDLE X-GM-EXT-1 CONDSTORE UIDPLUS");
  send("{tag} OK");
  expect("\\S+ SELECT \"\\[Gmail\\]/All Mail\" \\(CONDSTORE\\)");
  // UIDVALIDITY 11 equals the seeded value, so the stored UIDs stay valid. UIDNEXT 104 against the
  // seeded 103 leaves room for one new UID, and HIGHESTMODSEQ 600 against 500 tells of changes to
  // ask for.
  send("* OK [UIDVALIDITY 11] ok");
  send("* 3 EXISTS");
  send("* OK [UIDNEXT 104] ok");
  send("* OK [HIGHESTMODSEQ 600] ok");
  send("{tag} OK [READ-WRITE] selected");
  expect("\\S+ UID SEARCH ALL");
  send("* SEARCH 100 101 102 103");
  send("{tag} OK");
  // Of the UIDs listed, 103 alone reaches the stored uidnext of 103 and is fetched with its
  // header; 100 to 102 are already held.
  expect("\\S+ UID FETCH 103 \\(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK\\[HEADER\\] MODSEQ "
         "X-GM-MSGID X-GM-LABELS\\)");
  send(header_answer(3, 103, "\\Inbox", h3));
  send("{tag} OK");
  // The range starts at the stored floor_uid 101 and the mod-sequence at the stored 500, so
  // message 100 is not asked about.
  expect("\\S+ UID FETCH 101:\\* \\(UID FLAGS MODSEQ X-GM-LABELS\\) \\(CHANGEDSINCE 500\\)");
  // The empty label list takes 101 out of INBOX; its place in All Mail does not depend on a label.
  send("* 1 FETCH (UID 101 FLAGS (\\Seen) MODSEQ (590) X-GM-LABELS ())");
  send("* 2 FETCH (UID 102 FLAGS () MODSEQ (595) X-GM-LABELS (\"Work\" \\Important))");
  // 103 shows up again because its MODSEQ 600 is above 500. It repeats the flags and labels just
  // fetched, so it must not count as a change or be fetched twice.
  send("* 3 FETCH (UID 103 FLAGS () MODSEQ (600) X-GM-LABELS (\\Inbox))");
  send("{tag} OK");
  // Until now 102 was held in All Mail alone, so the label Work is a gain and its header is asked
  // for again.
  expect("\\S+ UID FETCH 102 \\(UID FLAGS .*\\)");
  send(header_answer(2, 102, "\"Work\" \\Important", h2));
  send("{tag} OK");
  return script.dump();
}

// The account as the server's script expects it before the pass.
struct GmailAccount {
  GmailAccount() {
    fx.account("acc", "u@gmail.com");
    all = fx.mailbox("acc", "[Gmail]/All Mail", "all");
    inbox = fx.mailbox("acc", "INBOX", "inbox");
    work = fx.mailbox("acc", "Work", "custom");
    fx.exec("UPDATE mailboxes SET uidvalidity = 11, uidnext = 103, highestmodseq = 500, floor_uid = 101, "
            "backfill_state = 'done' WHERE id = '" + all + "'");
    m1 = fx.message({.account = "acc", .thread = "tA", .mailboxes = {}, .ext_id = "gm:101", .subject = "One"});
    m2 = fx.message({.account = "acc", .thread = "tB", .mailboxes = {}, .ext_id = "gm:102", .subject = "Two",
                     .message_id = "m2@x"});
    // The memberships are inserted by hand, with .mailboxes left empty above, to fix the UIDs the
    // script names. The INBOX row carries 101 too: a label folder's row is kept under the
    // message's All Mail UID.
    fx.exec("INSERT INTO message_mailboxes (mailbox_id, uid, message_id) VALUES ('" + all + "', 101, " +
            std::to_string(m1) + "), ('" + inbox + "', 101, " + std::to_string(m1) + "), ('" + all + "', 102, " +
            std::to_string(m2) + ")");
    fx.rebuild("tA");
    fx.rebuild("tB");
    // An older message of the muted thread, held below the floor.
    muted = thread_id_for("acc", "m3@x");
    const auto m0 = fx.message({.account = "acc", .thread = muted, .mailboxes = {}, .ext_id = "gm:100", .subject = "Old"});
    fx.exec("INSERT INTO message_mailboxes (mailbox_id, uid, message_id) VALUES ('" + all + "', 100, " +
            std::to_string(m0) + ")");
    fx.thread_state(muted, "acc", false, true);
  }
  SyncContext context() {
    SyncContext ctx;
    ctx.store = fx.handle();
    ctx.account_id = "acc";
    ctx.events = events;
    return ctx;
  }
  // All Mail has to stay first, since pass syncs folders[0]; INBOX and Work go along so that
  // labels can be matched to their mailbox ids.
  std::vector<SyncFolder> folders() const {
    return {{all, "[Gmail]/All Mail", false, true, MailboxRole::All},
            {inbox, "INBOX", true, false, MailboxRole::Inbox},
            {work, "Work", false, false, MailboxRole::Custom}};
  }
  test::MailFixture fx;
  std::string all, inbox, work, muted;
  std::int64_t m1 = 0, m2 = 0;
  // Contexts made here share this bus, so a test subscribes to it before the pass and reads the
  // events afterwards.
  std::shared_ptr<MailEventBus> events = std::make_shared<MailEventBus>(64);
};

SyncResult<SyncChanges> pass(peers::ScriptedImap& server, GmailAccount& account, const SyncContext& ctx) {
  peers::AsyncRunner run;
  SessionOptions o;
  o.connect_timeout = 5s;
  o.read_timeout = 10s;
  auto session = run(open_imap_session({"localhost", server.port()}, {LoginKind::Password, "u@gmail.com", "pw"}, o));
  // A failed login is wrapped as a SyncError, so the tests print it through fmt_sync_error like a
  // failure of the sync itself.
  if (!session) return std::unexpected(SyncError(SyncErrorImap{session.error()}));
  const auto folders = account.folders();
  return run(sync_one_mailbox(ctx, *session, folders, folders[0]));
}

TEST(ReconcileGmailScripted, labels_refetch_and_muted_threads) {
  auto server = peers::ScriptedImap::start(gmail_script());
  ASSERT_TRUE(server) << server.error();
  GmailAccount acct;
  auto& fx = acct.fx;
  const std::string &all = acct.all, &inbox = acct.inbox, &work = acct.work, &muted = acct.muted;
  const auto m1 = acct.m1;
  std::vector<SystemOpRequest> submitted;
  SyncContext ctx = acct.context();
  // No classify or rule_actions hook is set in this test, so a request arriving here stems from
  // the muted thread and not from a rule.
  ctx.ops.submit_op = [&](MailStore&, const SystemOpRequest& r, std::int64_t) -> StoreResult<void> {
    submitted.push_back(r);
    return {};
  };
  auto rx = acct.events->subscribe();
  auto changes = pass(**server, acct, ctx);
  ASSERT_TRUE(changes) << fmt_sync_error(changes.error()) << "\n" << testing::PrintToString((*server)->received());
  // After the system operation's notice, the label folders' views are
  // announced with All Mail's.
  std::vector<std::vector<std::string>> view_keys;
  // Once the queue is drained try_recv returns something other than a MailEvent, which ends the
  // loop; events of other kinds are skipped.
  for (auto got = rx.try_recv(); std::holds_alternative<MailEvent>(got); got = rx.try_recv())
    if (const auto* t = std::get_if<ThreadsChangedEvent>(&std::get<MailEvent>(got))) view_keys.push_back(t->view_keys);
  // The keys come in byte order: 'I' and 'W' sort before '[', which puts INBOX and Work ahead of
  // [Gmail]/All Mail. The same order shows in members() below.
  EXPECT_EQ(view_keys, (std::vector<std::vector<std::string>>{
                           {},
                           {"mailbox:" + inbox, "mailbox:" + work, "mailbox:" + all, "unified:all", "unified:custom",
                            "unified:inbox"}}));

  EXPECT_EQ(changes->fetched_uids, std::vector<std::uint32_t>{103});
  // 101 is the one answer with a flag, \Seen; 102 changes its labels alone, which is not counted
  // here.
  EXPECT_EQ(changes->flag_changes, 1u);
  EXPECT_EQ(changes->new_mail_threads, std::set<std::string>{muted}) << "the re-fetch is not new mail";
  const auto members = [&](std::int64_t uid) {
    // The inner SELECT sorts before group_concat joins. Matching on the UID alone finds the label
    // folders too, as their rows share All Mail's UID.
    return fx.scalar_text("SELECT group_concat(mailbox_id, ' ') FROM (SELECT mailbox_id FROM message_mailboxes "
                          "WHERE uid = " + std::to_string(uid) + " ORDER BY mailbox_id)");
  };
  EXPECT_EQ(members(101), all) << "lost the inbox label";
  EXPECT_EQ(members(102), work + " " + all) << "gained Work; \\Important has no folder";
  EXPECT_EQ(members(103), inbox + " " + all);
  EXPECT_EQ(fx.scalar("SELECT flags FROM messages WHERE id = " + std::to_string(m1)), 1);
  // Three seeded messages plus 103: the re-fetched 102 carries X-GM-MSGID 102, meets the stored
  // gm:102 and adds no row.
  EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), 4);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].kind, "done");
  EXPECT_EQ(submitted[0].thread_ids, std::vector<std::string>{muted});
  // Checks both cursor fields in one number: 104 * 1000 + 600.
  EXPECT_EQ(fx.scalar("SELECT uidnext * 1000 + highestmodseq FROM mailboxes WHERE id = '" + all + "'"), 104600);
}

// What the pass asks of the operations subsystem for the new message in the
// muted thread, by what rules say and whether submitting works.
TEST(ReconcileGmailScripted, system_operations_for_new_mail) {
  // One server serves the four cases, because the script starts afresh for each connection that
  // pass opens.
  auto server = peers::ScriptedImap::start(gmail_script());
  ASSERT_TRUE(server) << server.error();
  struct Case {
    std::string name;
    std::optional<std::string> rule_kind;  // a rule acts on the new message
    bool submit_fails;
    std::vector<std::string> submitted;    // kinds, in order
    bool announced;                        // threads_changed naming the thread alone
  };
  const std::vector<Case> cases = {
      {"muted thread only", std::nullopt, false, {"done"}, true},
      {"a rule moves it: no second done", "move", false, {"move"}, true},
      {"a rule labels it: done as well", "label_add", false, {"label_add", "done"}, true},
      {"submitting fails: skipped, not announced", std::nullopt, true, {"done"}, false},
  };
  for (const auto& c : cases) {
    GmailAccount acct;
    SyncContext ctx = acct.context();
    auto rx = acct.events->subscribe();
    std::vector<std::string> kinds;
    if (c.rule_kind) {
      ctx.classify = [](const ParsedHeaders& p) {
        Classification cls;
        // Singles out 103 by its subject; the re-fetched 102 has the subject "Two" and gets no
        // rule effect.
        cls.rule_effect = p.subject == "Muted news";
        return cls;
      };
      ctx.ops.rule_actions = [&](MailStore&, const std::vector<ClassifiedMessage>& classified) {
        std::vector<SystemOpRequest> out;
        // Makes one request per message handed in, so a list that also held 102 would add a kind
        // and fail the thread check in submit_op.
        for (const auto& m : classified) out.push_back({*c.rule_kind, {m.thread_id}, std::nullopt, std::nullopt});
        return out;
      };
    }
    ctx.ops.submit_op = [&](MailStore&, const SystemOpRequest& r, std::int64_t) -> StoreResult<void> {
      // Recorded before the refusal below, which is why the failing case still expects "done" in
      // its list.
      kinds.push_back(r.kind);
      EXPECT_EQ(r.thread_ids, std::vector<std::string>{acct.muted}) << c.name;
      if (c.submit_fails) return std::unexpected(mail_error_msg("refused"));
      return {};
    };
    auto changes = pass(**server, acct, ctx);
    // Holds for the refused operation as well: it must not fail the pass.
    ASSERT_TRUE(changes) << c.name << ": " << fmt_sync_error(changes.error());
    EXPECT_EQ(kinds, c.submitted) << c.name;
    bool announced = false;
    for (;;) {
      auto got = rx.try_recv();
      if (!std::holds_alternative<MailEvent>(got)) break;
      // The folders' own announcement carries view keys, so it can't pass for the operation's
      // notice, even in the case where submitting fails.
      if (const auto* t = std::get_if<ThreadsChangedEvent>(&std::get<MailEvent>(got)))
        announced |= t->view_keys.empty() && t->thread_ids == std::vector<std::string>{acct.muted};
    }
    EXPECT_EQ(announced, c.announced) << c.name;
  }
}

}  // namespace
}  // namespace tevra
