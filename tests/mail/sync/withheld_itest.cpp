// Messages a server keeps back, against a scripted server (a real one can't be made to): a header
// fetch that leaves some UIDs unanswered asks for them once more, names the ones still missing in
// one line, keeps them as withheld and lets the pass succeed; later passes and the retry ask again,
// store each as it comes (as new mail when it was new), and forget it once the server no longer
// lists it. Only a command that fails as a whole (BAD, a lost connection) fails the pass. And the
// flag pass puts waiting changes back over the server's flags before anyone can read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <variant>

#include "mail/host/ondemand.h"
#include "mail/ops/apply_op.h"
#include "mail/ops/target_repair.h"
#include "mail/sync/headers.h"
#include "mail/sync/reconcile.h"
#include "mail/sync/withheld.h"
#include "mail/sync/scripted_inbox.h"
#include "mail/sync/withheld_store.h"

namespace tevra {
namespace {

using namespace test::scripted;

// The header FETCH answer of message `uid`: its own Message-ID and subject, unread.
Json answer(std::uint32_t uid) {
  const std::string header = "From: Carol <carol@example.org>\r\nSubject: Message " + n(uid) +
                             "\r\nDate: Tue, 5 Mar 2024 10:00:00 +0000\r\nMessage-ID: <m" + n(uid) + "@x>\r\n\r\n";
  return send("* " + n(uid) + " FETCH (UID " + n(uid) + " FLAGS () MODSEQ (7) RFC822.SIZE 100 BODY[HEADER] {" +
              std::to_string(header.size()) + "}\r\n" + header + ")");
}

Json fetch_of(const std::string& set) { return expect("\\S+ UID FETCH " + set + " \\(UID FLAGS .*BODY.PEEK\\[HEADER\\] MODSEQ\\)"); }

// Account "acc" with its inbox, and what a pass sends on the event bus.
struct World : test::ScriptedInbox {
  std::shared_ptr<MailEventBus> events = std::make_shared<MailEventBus>(256);
  MailEventBus::Receiver receiver = events->subscribe();

  World() { ctx.events = events; }
  // A mailbox synced before: its cursor, and messages `uids` stored.
  void synced(const std::string& uidnext, const std::string& floor, std::vector<std::uint32_t> uids = {}) {
    fx.exec("UPDATE mailboxes SET uidvalidity = 5, uidnext = " + uidnext + ", highestmodseq = 9, floor_uid = " + floor +
            ", backfill_state = 'done' WHERE id = 'acc|INBOX'");
    for (const std::uint32_t uid : uids) {
      const std::int64_t id = fx.message({.account = "acc", .thread = "t" + n(uid), .mailboxes = {}});
      fx.exec("INSERT INTO message_mailboxes (mailbox_id, uid, message_id) VALUES ('acc|INBOX', " + n(uid) + ", " +
              std::to_string(id) + ")");
      fx.rebuild("t" + n(uid));
    }
  }
  void withhold(std::vector<std::uint32_t> uids, bool new_mail = false) {
    ASSERT_TRUE(note_withheld(fx.store(), "acc|INBOX", uids, new_mail ? 0 : 4294967295u));
  }
  void withhold(std::uint32_t uid, bool new_mail = false) { withhold(std::vector<std::uint32_t>{uid}, new_mail); }
  std::string retry(WithheldRetry* done = nullptr) {
    auto r = run(retry_withheld(*session, ctx, {inbox}, inbox));
    if (r && done) *done = *r;
    return r ? std::string() : fmt_sync_error(r.error());
  }
  std::string stored() {
    return fx.scalar_text("SELECT COALESCE(group_concat(uid, ','), '') FROM (SELECT uid FROM message_mailboxes "
                          "WHERE mailbox_id = 'acc|INBOX' ORDER BY uid)");
  }
  // Each withheld UID, "*" marking new mail.
  std::string withheld() {
    auto rows = load_withheld(fx.store(), "acc|INBOX");
    EXPECT_TRUE(rows) << rows.error().text();
    std::string out;
    for (const WithheldRange& r : *rows)
      for (std::uint64_t uid = r.first; uid <= r.last; ++uid)
        out += (out.empty() ? "" : ",") + std::to_string(uid) + (r.new_mail ? "*" : "");
    return out;
  }
  std::int64_t stored_count() {
    return fx.scalar("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = 'acc|INBOX'");
  }
  std::string cursor() {
    return fx.scalar_text("SELECT COALESCE(uidnext || ' ' || floor_uid || ' ' || backfill_state, '-') FROM mailboxes "
                          "WHERE id = 'acc|INBOX'");
  }
  // The kinds of the events sent so far, new_mail with the number of threads it names.
  std::string heard() {
    std::string out;
    for (;;) {
      auto got = receiver.try_recv();
      const auto* e = std::get_if<MailEvent>(&got);
      if (!e) return out;
      const Json j = mail_event_json(*e);
      if (!out.empty()) out += ",";
      out += j["kind"].get<std::string>();
      if (j["kind"] == "new_mail") out += "(" + std::to_string(j["threadIds"].size()) + ")";
    }
  }
};

std::vector<std::string> mail_lines(const std::string& captured) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < captured.size()) {
    const std::size_t end = captured.find('\n', at);
    const std::string line = captured.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.starts_with("[mail] ")) out.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// A folder's first pass over UIDs 1 to 5, whose header fetch the server answers in part or not at
// all: only a command that fails as a whole fails the pass; otherwise what came is stored, what
// did not is asked for once more, and what is still missing is named and kept as withheld.
TEST(Withheld, a_first_pass_keeps_what_came_and_withholds_only_the_rest) {
  struct Row {
    std::string what;
    std::vector<Json> fetch;  // the header fetch's exchange
    std::string error;        // in the pass's error; empty: it succeeds
    std::string stored, withheld, line;  // UIDs, and what the one "[mail]" line names ("" for none)
    bool in_step = true;
  };
  const Json done = send("{tag} OK done");
  const std::vector<Row> rows = {
      {"answered but for UID 3, which is asked for again",
       {fetch_of("1:5"), answer(1), answer(2), answer(4), answer(5), done, fetch_of("3"), done},
       "", "1,2,4,5", "3", "acc: INBOX: no answer to the header fetch of UID 3, asked twice; asked for again later "
                           "(1 withheld)"},
      {"answered but for UID 3, with a NO each time",
       {fetch_of("1:5"), answer(1), answer(2), answer(4), answer(5), send("{tag} NO Some messages could not be FETCHed"),
        fetch_of("3"), send("{tag} NO Some messages could not be FETCHed")},
       "", "1,2,4,5", "3", "UID 3, asked twice"},
      {"answered on the second ask", {fetch_of("1:5"), answer(1), answer(2), answer(4), answer(5), done, fetch_of("3"),
                                      answer(3), done},
       "", "1,2,3,4,5", "", ""},
      // Refused before any message was answered: the server refuses the fetch, which fails the
      // folder (its words kept), and no message is taken for kept back.
      {"a NO that answers nothing", {fetch_of("1:5"), send("{tag} NO Mailbox is locked")},
       "imap: imap:no response: Mailbox is locked", "", "", ""},
      {"all expunged between the search and the fetch", {fetch_of("1:5"), done, fetch_of("1:5"), done}, "", "",
       "1,2,3,4,5", "UID 1:5, asked twice"},
      // A BAD ends the session: the folder's command, not the connection, went wrong. What it asked
      // for is kept back, to be narrowed down to the message that breaks it (header_breaks.h).
      {"BAD", {fetch_of("1:5"), answer(1), send("{tag} BAD Error in IMAP command")}, "imap: imap:", "",
       "1,2,3,4,5", "the header fetch of UID 1:5 ended the session", false},
      {"the connection lost half-way", {fetch_of("1:5"), answer(5), answer(4), Json{{"close", true}}}, "imap: imap:", "",
       "1,2,3,4,5", "the header fetch of UID 1:5 ended the session", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    World w;
    ASSERT_TRUE(w.connect(script({select_steps({.uidnext = 6}), search_all("1 2 3 4 5"), row.fetch}, Condstore::Yes,
                                 row.in_step ? InStepNoop::Yes : InStepNoop::No)));
    testing::internal::CaptureStderr();
    const std::string error = w.sync();
    const auto lines = mail_lines(testing::internal::GetCapturedStderr());
    if (row.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(w.cursor(), "6 1 done") << "the floor and cursor move past what was kept back";
    } else {
      EXPECT_TRUE(error.starts_with(row.error)) << error;
      EXPECT_EQ(w.cursor(), "-") << "a failed pass saves no cursor";
    }
    EXPECT_EQ(w.stored(), row.stored);
    EXPECT_EQ(w.withheld(), row.withheld);
    if (row.line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
      EXPECT_NE(lines[0].find(row.line), std::string::npos) << lines[0];
    }
    if (row.in_step) EXPECT_TRUE(w.in_step()) << "the session is out of step";
  }
}

// Later passes leave a withheld UID the window still lists to the retry (without a line for it),
// which stores it once it comes, as new mail when it was new when first kept back; a pass forgets
// it once the search no longer lists it.
TEST(Withheld, later_passes_leave_withheld_uids_to_the_retry_and_forget_them_once_unlisted) {
  World w;
  w.synced("11", "1", {1, 2, 4, 5, 6, 7, 9, 10});
  w.withhold(3);
  w.withhold(8, true);
  const Json done = send("{tag} OK done");
  ASSERT_TRUE(w.connect(script({// Still listed: the pass asks nothing of them and says nothing.
                                select_steps(), search_all("1 2 3 4 5 6 7 8 9 10"),
                                // The retry: both come, 8 as the new mail it was, 3 not.
                                select_steps(), {expect("\\S+ UID SEARCH UID 3,8"), send("* SEARCH 3 8"), done},
                                {fetch_of("3"), answer(3), done}, {fetch_of("8"), answer(8), done},
                                // Gone from the server before it came.
                                select_steps({.uidnext = 12}), search_all("1 2 3 4 5 6 7 8 9 10")})));
  testing::internal::CaptureStderr();
  EXPECT_EQ(w.sync(), "");
  EXPECT_TRUE(mail_lines(testing::internal::GetCapturedStderr()).empty());
  EXPECT_EQ(w.withheld(), "3,8*");
  EXPECT_EQ(w.heard(), "");

  testing::internal::CaptureStderr();
  EXPECT_EQ(w.retry(), "");
  const auto lines = mail_lines(testing::internal::GetCapturedStderr());
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[mail] acc: INBOX: 2 withheld message(s) answered at last and stored");
  EXPECT_EQ(w.stored(), "1,2,3,4,5,6,7,8,9,10");
  EXPECT_EQ(w.withheld(), "");
  EXPECT_EQ(w.heard(), "threads_changed,new_mail(1),counts");

  // Kept back again (a fresh note), then no longer listed: forgotten without a fetch.
  w.withhold(11);
  EXPECT_EQ(w.sync(), "");
  EXPECT_EQ(w.withheld(), "");
  EXPECT_TRUE(w.in_step());
}

// The retry asks only for what the server still lists within the window, stores what comes with
// its events, forgets what is gone, and keeps what is still kept back; with nothing withheld it
// sends nothing, and after a UIDVALIDITY change it leaves them to the folder's next pass.
TEST(Withheld, the_retry_asks_for_what_is_still_listed_and_stores_what_comes) {
  World w;
  w.synced("11", "6", {6, 7, 9, 10});
  w.withhold(3);
  w.withhold(4, true);
  w.withhold(5);
  w.ctx.since_ms = 1'709'596'800'000;  // 5 March 2024
  const Json done = send("{tag} OK done");
  ASSERT_TRUE(w.connect(script({select_steps(),
                                {expect("\\S+ UID SEARCH UID 3:5 SINCE 05-Mar-2024"), send("* SEARCH 3 4"), done},
                                {fetch_of("3"), answer(3), done}, {fetch_of("4"), done, fetch_of("4"), done},
                                // Then 4 comes, as the new mail it was.
                                select_steps(), {expect("\\S+ UID SEARCH UID 4 SINCE 05-Mar-2024"), send("* SEARCH 4"), done},
                                {fetch_of("4"), answer(4), done},
                                // Nothing withheld: nothing asked. Then one, after a UIDVALIDITY change.
                                select_steps({.validity = 6})})));
  WithheldRetry retried;
  EXPECT_EQ(w.retry(&retried), "");
  EXPECT_EQ(w.stored(), "3,6,7,9,10");
  EXPECT_EQ(w.withheld(), "4*");
  EXPECT_EQ(w.heard(), "threads_changed,counts");
  EXPECT_EQ((std::array{retried.asked, retried.answered, retried.forgotten, retried.held}),
            (std::array<std::uint64_t, 4>{3, 1, 1, 1}));

  EXPECT_EQ(w.retry(), "");
  EXPECT_EQ(w.stored(), "3,4,6,7,9,10");
  EXPECT_EQ(w.withheld(), "");
  EXPECT_EQ(w.heard(), "threads_changed,new_mail(1),counts");
  EXPECT_EQ(w.cursor(), "11 6 done") << "the retry moves no cursor";

  EXPECT_EQ(w.retry(), "");
  w.withhold(2);
  EXPECT_EQ(w.retry(), "");
  EXPECT_EQ(w.withheld(), "2");
  EXPECT_EQ(w.heard(), "");
  EXPECT_TRUE(w.in_step());
}

// UID 2's header answer can't be read, whole or cut short, for a while: the pass stores UID 1 and
// keeps UID 2 back instead of storing it without Message-ID, subject or sender; a retry meanwhile
// keeps it back again; once its answer reads, the retry stores it whole. Each ask is the whole
// answer then the one cut short: five header fetches in all.
TEST(Withheld, a_header_answer_that_cannot_be_read_is_kept_back_and_stored_whole_once_it_reads) {
  World w;
  w.synced("1", "1");
  const Json done = send("{tag} OK done");
  const Json unreadable = send("* 2 FETCH (UID 2 BODYSTRUCTURE (\"text\" \"plain)");
  const Json unreadable_cut = send("* 2 FETCH (UID 2 BODY[HEADER]<0> \"Subject: cut)");
  const Json cut_of_2 = expect("\\S+ UID FETCH 2 \\(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK\\[HEADER\\]<0.1048576> MODSEQ\\)");
  const std::vector<Json> retry_search = {expect("\\S+ UID SEARCH UID 2"), send("* SEARCH 2"), done};
  ASSERT_TRUE(w.connect(script({select_steps({.exists = 2, .uidnext = 3}), search_all("1 2"),
                                {fetch_of("1:2"), answer(1), unreadable, done, cut_of_2, unreadable_cut, done},
                                // The retry while the fault lasts.
                                select_steps({.exists = 2, .uidnext = 3}), retry_search,
                                {fetch_of("2"), unreadable, done, cut_of_2, unreadable_cut, done},
                                // The retry once it reads.
                                select_steps({.exists = 2, .uidnext = 3}), retry_search,
                                {fetch_of("2"), answer(2), done}})));
  const auto stored_text = [&] {
    return w.fx.scalar_text("SELECT COALESCE(group_concat(mm.uid || ' ' || m.message_id || ' ' || m.subject || ' ' || "
                            "m.from_email, '; '), '') FROM (SELECT * FROM message_mailboxes ORDER BY uid) mm "
                            "JOIN messages m ON m.id = mm.message_id WHERE mm.mailbox_id = 'acc|INBOX'");
  };
  EXPECT_EQ(w.sync(), "");
  EXPECT_EQ(stored_text(), "1 m1@x Message 1 carol@example.org");
  EXPECT_EQ(w.withheld(), "2*");
  EXPECT_EQ(w.fx.scalar("SELECT COUNT(*) FROM messages"), 1) << "UID 2 was stored without its header";
  EXPECT_EQ(w.heard(), "threads_changed,new_mail(1),counts");

  EXPECT_EQ(w.retry(), "");
  EXPECT_EQ(stored_text(), "1 m1@x Message 1 carol@example.org");
  EXPECT_EQ(w.withheld(), "2*");
  EXPECT_EQ(w.fx.scalar("SELECT COUNT(*) FROM messages"), 1);

  WithheldRetry retried;
  EXPECT_EQ(w.retry(&retried), "");
  EXPECT_EQ(retried.answered, 1u);
  EXPECT_EQ(stored_text(), "1 m1@x Message 1 carol@example.org; 2 m2@x Message 2 carol@example.org");
  EXPECT_EQ(w.withheld(), "");
  EXPECT_EQ(w.heard(), "threads_changed,new_mail(1),counts") << "the retry that kept it back told of a change";
  EXPECT_TRUE(w.in_step());
  int fetches = 0;
  for (const std::string& line : w.server->received()) fetches += line.find(" UID FETCH ") != std::string::npos;
  EXPECT_EQ(fetches, 5);
}

// The header fetches of `uids` (ascending) as a pass asks for them, newest first in chunks of 100,
// each answered but for `kept`, which is then asked for once more and kept back again.
std::vector<Json> fetches(const std::vector<std::uint32_t>& uids, std::uint32_t kept) {
  std::vector<Json> out;
  std::vector<std::uint32_t> newest_first(uids.rbegin(), uids.rend());
  for (std::size_t at = 0; at < newest_first.size(); at += kHeaderChunk) {
    const std::vector<std::uint32_t> chunk(newest_first.begin() + static_cast<std::ptrdiff_t>(at),
                                           newest_first.begin() + static_cast<std::ptrdiff_t>(
                                                                      std::min(at + kHeaderChunk, newest_first.size())));
    out.push_back(fetch_of(uid_set(chunk)));
    for (const std::uint32_t uid : chunk)
      if (uid != kept) out.push_back(answer(uid));
    out.push_back(send("{tag} OK done"));
    if (std::find(chunk.begin(), chunk.end(), kept) != chunk.end()) {
      out.push_back(fetch_of(n(kept)));
      out.push_back(send("{tag} OK done"));
    }
  }
  return out;
}

std::vector<std::uint32_t> span(std::uint32_t first, std::uint32_t last) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t uid = first; uid <= last; ++uid) out.push_back(uid);
  return out;
}

// 2,400 withheld UIDs: each retry asks for one piece of them (1,000 UIDs) and the next goes on
// where it stopped (a place kept in the store) until the walk has reached the last; what comes is
// stored piece by piece (the last piece's as the new mail it was), UID 500 the server no longer
// lists is forgotten and UID 1500 it still keeps back is kept. The walk after that starts over.
TEST(Withheld, each_retry_asks_for_one_piece_and_the_next_goes_on_where_it_stopped) {
  World w;
  w.synced("2401", "1");
  w.withhold(span(1, 2000));
  w.withhold(span(2001, 2400), true);
  ASSERT_EQ(w.fx.scalar("SELECT COUNT(*) FROM withheld_ranges"), 2) << "2,400 UIDs in two runs";
  const Json done = send("{tag} OK done");
  std::vector<std::uint32_t> first = span(1, 1000);
  first.erase(first.begin() + 499);  // UID 500 is gone
  std::string listed = "* SEARCH";
  for (const std::uint32_t uid : first) listed += " " + n(uid);
  const std::vector<std::vector<Json>> pieces = {
      select_steps({.uidnext = 2401}), {expect("\\S+ UID SEARCH UID 1:1000"), send(listed), done}, fetches(first, 0),
      select_steps({.uidnext = 2401}),
      {expect("\\S+ UID SEARCH UID 1001:2000"),
       Json{{"numbers", {{"head", "* SEARCH"}, {"first", 1001}, {"last", 2000}}}}, done},
      fetches(span(1001, 2000), 1500), select_steps({.uidnext = 2401}),
      {expect("\\S+ UID SEARCH UID 2001:2400"),
       Json{{"numbers", {{"head", "* SEARCH"}, {"first", 2001}, {"last", 2400}}}}, done},
      fetches(span(2001, 2400), 0),
      // The next walk starts over: only UID 1500 is left.
      select_steps({.uidnext = 2401}), {expect("\\S+ UID SEARCH UID 1500"), send("* SEARCH 1500"), done},
      {fetch_of("1500"), done, fetch_of("1500"), done}};
  ASSERT_TRUE(w.connect(script(pieces)));
  struct Piece {
    std::array<std::uint64_t, 4> counts;  // asked, answered, forgotten, held
    bool walk_done;
    std::string heard, line;
  };
  const auto check = [&](const Piece& want) {
    testing::internal::CaptureStderr();
    WithheldRetry retried;
    EXPECT_EQ(w.retry(&retried), "");
    const auto lines = mail_lines(testing::internal::GetCapturedStderr());
    EXPECT_EQ((std::array{retried.asked, retried.answered, retried.forgotten, retried.held}), want.counts);
    EXPECT_EQ(retried.walk_done, want.walk_done);
    EXPECT_EQ(w.heard(), want.heard);
    if (want.line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
      EXPECT_EQ(lines[0], want.line);
    }
  };
  check({{1000, 999, 1, 1400}, false, "threads_changed,counts",
         "[mail] acc: INBOX: 999 withheld message(s) answered at last and stored"});
  check({{1000, 999, 0, 401}, false, "threads_changed,counts",
         "[mail] acc: INBOX: 999 withheld message(s) answered at last and stored"});
  // The place is kept in the store, so a new run of the account goes on from there too.
  EXPECT_EQ(w.fx.scalar_text("SELECT value FROM kv WHERE key = 'withheld_resume:acc|INBOX'"), "2001");
  check({{400, 400, 0, 1}, true, "threads_changed,new_mail(400),counts",
         "[mail] acc: INBOX: 400 withheld message(s) answered at last and stored"});
  check({{1, 0, 0, 1}, true, "", ""});
  EXPECT_EQ(w.stored_count(), 2398);
  EXPECT_EQ(w.withheld(), "1500");
  EXPECT_EQ(w.fx.scalar("SELECT COUNT(*) FROM message_mailboxes WHERE uid IN (500, 1500)"), 0);
  EXPECT_TRUE(w.in_step());
}

// A backfill whose chunk the server answers but for UID 3: the floor moves past it, the backfill
// ends done, and UID 3 is named and kept.
TEST(Withheld, a_backfill_moves_past_a_withheld_uid_and_ends_done) {
  World w;
  w.synced("11", "6", {6, 7, 8, 9, 10});
  w.fx.exec("UPDATE mailboxes SET backfill_state = 'pending' WHERE id = 'acc|INBOX'");
  const Json done = send("{tag} OK done");
  ASSERT_TRUE(w.connect(script({select_steps(), search_all("1 2 3 4 5 6 7 8 9 10"),
                                {fetch_of("1:5"), answer(5), answer(4), answer(2), answer(1), done, fetch_of("3"),
                                 send("{tag} NO Some messages could not be FETCHed")}})));
  AccountContext account;
  account.account_id = "acc";
  account.store = w.fx.handle();
  account.events = w.events;
  testing::internal::CaptureStderr();
  auto r = w.run(run_backfill(*w.session, {w.inbox}, account, AccountTaskHooks{}));
  const auto lines = mail_lines(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(r) << fmt_sync_error(r.error());
  EXPECT_EQ(w.stored(), "1,2,4,5,6,7,8,9,10");
  EXPECT_EQ(w.withheld(), "3");
  EXPECT_EQ(w.cursor(), "11 1 done");
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[mail] acc: INBOX: no answer to the header fetch of UID 3, asked twice; asked for again later "
                      "(1 withheld)");
  EXPECT_EQ(w.fx.scalar_text("SELECT sync_state FROM accounts WHERE id = 'acc'"), "idle");
  EXPECT_TRUE(w.in_step());
}

// A waiting mark-read of a message the server still calls unread: the flag pass writes the server's
// flags and puts the waiting change back over them in one transaction, so a reader right after it
// (here the operation repair that follows) already finds the message read.
TEST(Withheld, a_waiting_mark_read_is_never_seen_undone_by_the_flag_pass) {
  World w;
  w.synced("2", "1", {1});
  ASSERT_TRUE(ops::submit_op(w.fx.store(), ops::OpRequest{.thread_ids = {"t1"}, .kind = ops::OpKind::MarkRead},
                             1'700'000'000'000));
  ASSERT_EQ(w.fx.scalar("SELECT flags FROM messages"), 1);
  w.ctx.ops.reapply_pending_on = [](sqlite::Connection& conn) { return ops::resolve_pending_op_targets_on(conn); };
  std::optional<std::int64_t> seen_flags, seen_unread;
  w.ctx.ops.resolve_pending_targets = [&](MailStore& store) -> StoreResult<void> {
    {
      auto reader = store.read();
      auto flags = reader->query_int64("SELECT flags FROM messages");
      auto unread = reader->query_int64("SELECT unread_count FROM thread_views WHERE thread_id = 't1'");
      if (flags) seen_flags = *flags;
      if (unread) seen_unread = *unread;
    }
    return ops::resolve_pending_op_targets(store);
  };
  ASSERT_TRUE(w.connect(script({select_steps({.uidnext = 2, .modseq = 20}), search_all("1"),
                                {expect("\\S+ UID FETCH 1:\\* \\(UID FLAGS MODSEQ\\) \\(CHANGEDSINCE 9\\)"),
                                 send("* 1 FETCH (UID 1 FLAGS () MODSEQ (20))"), send("{tag} OK done")}})));
  EXPECT_EQ(w.sync(), "");
  EXPECT_EQ(seen_flags, 1) << "a reader found the waiting mark-read undone";
  EXPECT_EQ(seen_unread, 0);
  EXPECT_EQ(w.fx.scalar("SELECT flags FROM messages"), 1);
  EXPECT_EQ(w.fx.scalar("SELECT COUNT(*) FROM ops WHERE state = 'pending'"), 1);
}

}  // namespace
}  // namespace tevra
