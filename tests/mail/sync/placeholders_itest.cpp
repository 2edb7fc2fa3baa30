// A message moved into a folder is listed there under a placeholder until the folder's sync stores
// the server's copy. Against a scripted server (another client's expunge between the move and the
// sync is a matter of timing on a real one): once the move is done, a sync of the folder that finds
// no copy drops the placeholder; a move still waiting or failed keeps it, and so does every pass
// while the copy may be one the server keeps back (one new since the placeholders were made), until
// it is answered or no longer listed; the withheld retry that answers it drops the placeholders left.
#include <gtest/gtest.h>

#include <algorithm>

#include "mail/ops/apply_op.h"
#include "mail/sync/headers.h"
#include "mail/sync/reconcile.h"
#include "mail/sync/store_headers.h"
#include "mail/sync/withheld.h"
#include "mail/sync/withheld_store.h"
#include "peers/async.h"
#include "peers/scripted_imap.h"
#include "support/mail_fixture.h"
#include "support/scripted_steps.h"

namespace tevra {
namespace {

using namespace test::scripted;

// The header FETCH answer of the server's copy of message m<k> under `uid`.
Json copy_answer(std::uint32_t uid, int k) {
  const std::string header = "From: Carol <carol@example.org>\r\nSubject: Message " + std::to_string(k) +
                             "\r\nDate: Tue, 5 Mar 2024 10:00:00 +0000\r\nMessage-ID: <m" + std::to_string(k) +
                             "@x>\r\n\r\n";
  return send("* " + n(uid) + " FETCH (UID " + n(uid) + " FLAGS () MODSEQ (12) RFC822.SIZE 100 BODY[HEADER] {" +
              std::to_string(header.size()) + "}\r\n" + header + ")");
}

// How many UIDs a search answer lists: what the folder's SELECT counts.
std::uint32_t count_of(const std::string& listed) {
  return listed.empty() ? 0 : static_cast<std::uint32_t>(std::count(listed.begin(), listed.end(), ' ') + 1);
}

Json fetch_of(const std::string& set) {
  return expect("\\S+ UID FETCH " + set + " \\(UID FLAGS .*BODY.PEEK\\[HEADER\\] MODSEQ\\)");
}

// Three messages of the inbox, m1 to m3, each with its downloaded body, moved to Work by one move
// whose row is then left in `op_state` ("gone": cleared away). Work is known with UIDNEXT 1, so the
// server's copies are new mail there.
struct MovedToWork {
  test::MailFixture fx;
  std::string work;
  std::vector<std::int64_t> ids;  // m1 to m3
  SyncContext ctx;
  SyncFolder folder;
  peers::AsyncRunner run;
  std::unique_ptr<peers::ScriptedImap> server;
  std::optional<ImapSession> session;

  explicit MovedToWork(const std::string& op_state) {
    fx.account("acc");
    fx.mailbox("acc", "INBOX", "inbox");
    work = fx.mailbox("acc", "Work", "custom");
    fx.exec("UPDATE mailboxes SET uidvalidity = 5, uidnext = 1, highestmodseq = 9, floor_uid = 1, "
            "backfill_state = 'done' WHERE id = '" + work + "'");
    std::vector<std::string> threads;
    for (int k = 1; k <= 3; ++k) {
      const std::string thread = "t" + std::to_string(k);
      // The message as the server's copy will be known: the same fingerprint.
      HeaderRecord copy;
      copy.fetched.size = 100;
      copy.parsed.message_id = "m" + std::to_string(k) + "@x";
      copy.parsed.from_email = "carol@example.org";
      copy.parsed.date_ms = 1'709'632'800'000;  // 5 March 2024 10:00 UTC
      const std::int64_t id = fx.message({.account = "acc", .thread = thread, .mailboxes = {},
                                          .ext_id = message_ext_id("acc", "acc|INBOX", 5, copy),
                                          .body_state = "full", .message_id = "m" + std::to_string(k) + "@x"});
      fx.body(id, "Body of m" + std::to_string(k));
      fx.exec("INSERT INTO message_mailboxes (mailbox_id, uid, message_id) VALUES ('acc|INBOX', " +
              std::to_string(k) + ", " + std::to_string(id) + ")");
      fx.rebuild(thread);
      threads.push_back(thread);
      ids.push_back(id);
    }
    EXPECT_TRUE(ops::submit_op(fx.store(), ops::OpRequest{.thread_ids = threads, .target = work,
                                                          .kind = ops::OpKind::Move},
                               1'700'000'000'000));
    EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = '" + work + "' AND uid <= 0"), 3);
    if (op_state == "gone") fx.exec("DELETE FROM ops");
    else fx.exec("UPDATE ops SET state = '" + op_state + "'");
    ctx.store = fx.handle();
    ctx.account_id = "acc";
    ctx.events = std::make_shared<MailEventBus>(256);
    folder = SyncFolder{work, "Work", false, true, MailboxRole::Custom};
  }

  ::testing::AssertionResult connect(const std::string& steps) {
    auto started = peers::ScriptedImap::start(steps);
    if (!started) return ::testing::AssertionFailure() << started.error();
    server = std::move(*started);
    auto s = run(open_imap_session({"localhost", server->port()}, {LoginKind::Password, "u@x", "pw"}, quick_session()));
    if (!s) return ::testing::AssertionFailure() << s.error();
    session.emplace(std::move(*s));
    return ::testing::AssertionSuccess();
  }
  // A pass over Work: "" on success, else the error's text.
  std::string sync() {
    auto r = run(sync_mailbox(*session, ctx, folder, std::nullopt, {}));
    return r ? std::string() : fmt_sync_error(r.error());
  }
  bool in_step() { return run(run_command(*session, imap::Command("NOOP"))).has_value(); }

  // Work's memberships: UIDs, "p" for a placeholder.
  std::string listed() {
    return fx.scalar_text("SELECT COALESCE(group_concat(CASE WHEN uid > 0 THEN uid ELSE 'p' END, ','), '') FROM "
                          "(SELECT uid FROM message_mailboxes WHERE mailbox_id = '" + work + "' ORDER BY uid)");
  }
  // The threads Work's views show: what the folder lists.
  std::int64_t shown() { return fx.scalar("SELECT COUNT(*) FROM thread_views WHERE mailbox_id = '" + work + "'"); }
  std::int64_t messages() { return fx.scalar("SELECT COUNT(*) FROM messages"); }
  std::int64_t withheld() {
    return fx.scalar("SELECT COALESCE(SUM(last_uid - first_uid + 1), 0) FROM withheld_ranges WHERE mailbox_id = '" +
                     work + "'");
  }
  // m<k>'s row as it was seeded, with its body: "id/body state/body text"; "" once the row is gone.
  std::string seeded(int k) {
    const std::string id = std::to_string(ids[static_cast<std::size_t>(k - 1)]);
    return fx.scalar_text("SELECT COALESCE((SELECT m.id || '/' || m.body_state || '/' || COALESCE(b.text, '-') "
                          "FROM messages m LEFT JOIN bodies b ON b.message_id = m.id WHERE m.id = " + id + "), '')");
  }
};

TEST(Placeholders, a_done_move_whose_copy_the_folder_no_longer_has_leaves_it_and_nothing_else_does) {
  struct Case {
    std::string what;
    std::string op_state;  // of the move's row; "gone": the row was cleared away
    std::string listed;    // the search's answer in Work
    std::vector<Json> fetch;
    std::string work;      // Work's memberships afterwards: UIDs, "p" for a placeholder
    std::int64_t messages;  // left in the store
  };
  const Json done = send("{tag} OK done");
  const std::vector<Case> cases = {
      {"done, expunged by another client", "done", "", {}, "", 0},
      {"done and cleared away, expunged by another client", "gone", "", {}, "", 0},
      {"still waiting: undo must still find it", "pending", "", {}, "p,p,p", 3},
      {"failed, for the user to retry or discard", "failed", "", {}, "p,p,p", 3},
      {"done, the copies arrive", "done", "1 2 3",
       {fetch_of("1:3"), copy_answer(3, 3), copy_answer(2, 2), copy_answer(1, 1), done}, "1,2,3", 3},
      {"done, one copy gone and two arrive", "done", "1 3",
       {fetch_of("1,3"), copy_answer(3, 3), copy_answer(1, 1), done}, "1,3", 2},
      {"done, one copy kept back: it may be that one", "done", "1 2 3",
       {fetch_of("1:3"), copy_answer(3, 3), copy_answer(1, 1), done, fetch_of("2"), done}, "p,1,3", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MovedToWork m(c.op_state);
    ASSERT_TRUE(m.connect(script({select_steps({.path = "Work", .exists = count_of(c.listed), .uidnext = 4}),
                                  search_all(c.listed), c.fetch})));
    ASSERT_EQ(m.sync(), "");
    EXPECT_EQ(m.listed(), c.work);
    EXPECT_EQ(m.messages(), c.messages);
    EXPECT_EQ(m.shown(),
              static_cast<std::int64_t>(std::count(c.work.begin(), c.work.end(), ',') + (c.work.empty() ? 0 : 1)));
    EXPECT_TRUE(m.in_step()) << "the session is out of step";
  }
}

// The copy of m2 is kept back in the pass that first lists it. Later passes still list it and still
// find it kept back (it waits for the withheld retry, not for them): its placeholder stays, with
// the message and its downloaded body, until the retry's answer takes its place (one message, the
// same row, its body kept), or a pass no longer finds it listed and the placeholder goes. Neither
// later pass asks the server for it.
TEST(Placeholders, a_copy_kept_back_keeps_its_placeholder_through_later_passes_until_it_comes_or_leaves) {
  struct Case {
    std::string what;
    std::string listed;            // the second pass's search answer in Work
    std::vector<Json> after;       // what follows the second pass
    std::string work;              // Work's memberships at the end
    std::int64_t messages;         // left in the store at the end
    bool m2_kept;                  // m2's row and body still there at the end
  };
  const Json done = send("{tag} OK done");
  const std::vector<Json> retry = {expect("\\S+ UID SEARCH UID 2"), send("* SEARCH 2"), done, fetch_of("2"),
                                   copy_answer(2, 2), done};
  const std::vector<Case> cases = {
      {"still kept back, then answered by the retry", "1 2 3", retry, "1,2,3", 3, true},
      {"no longer listed by the server", "1 3", {}, "1,3", 2, false},
  };
  const Selected work{.path = "Work", .exists = 3, .uidnext = 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MovedToWork m("done");
    std::vector<std::vector<Json>> steps = {
        select_steps(work), search_all("1 2 3"),
        {fetch_of("1:3"), copy_answer(3, 3), copy_answer(1, 1), done, fetch_of("2"), done},
        select_steps({.path = "Work", .exists = count_of(c.listed), .uidnext = 4}),
        search_all(c.listed)};
    if (!c.after.empty()) {
      steps.push_back(select_steps(work));
      steps.push_back(c.after);
    }
    ASSERT_TRUE(m.connect(script(steps)));
    const std::string m2 = m.seeded(2);
    ASSERT_EQ(m2, std::to_string(m.ids[1]) + "/full/Body of m2");

    ASSERT_EQ(m.sync(), "");
    EXPECT_EQ(m.listed(), "p,1,3");
    EXPECT_EQ(m.withheld(), 1);

    ASSERT_EQ(m.sync(), "");
    if (c.after.empty()) {
      EXPECT_EQ(m.listed(), c.work);
    } else {
      EXPECT_EQ(m.listed(), "p,1,3") << "the placeholder of the copy kept back went";
      EXPECT_EQ(m.seeded(2), m2);
      EXPECT_EQ(m.shown(), 3);
      auto retried = m.run(retry_withheld(*m.session, m.ctx, {m.folder}, m.folder));
      ASSERT_TRUE(retried) << fmt_sync_error(retried.error());
      EXPECT_EQ(retried->answered, 1u);
    }
    EXPECT_EQ(m.listed(), c.work);
    EXPECT_EQ(m.withheld(), 0);
    EXPECT_EQ(m.messages(), c.messages);
    EXPECT_EQ(m.fx.scalar("SELECT COUNT(*) FROM messages WHERE message_id = 'm2@x'"), c.m2_kept ? 1 : 0);
    EXPECT_EQ(m.seeded(2), c.m2_kept ? m2 : "");
    EXPECT_EQ(m.shown(),
              static_cast<std::int64_t>(std::count(c.work.begin(), c.work.end(), ',') + (c.work.empty() ? 0 : 1)));
    EXPECT_TRUE(m.in_step()) << "the session is out of step";
  }
}

// Work was synced up to UIDNEXT 10 before the move, and the server has long kept back its UID 5.
// That UID can be no copy of the moved messages: the copies, expunged by another client, leave
// their placeholders gone at the first pass all the same. A UID kept back that is new since (10)
// can be one: the placeholders wait, in that pass and in the next, whose own UIDNEXT is past it.
TEST(Placeholders, only_a_uid_kept_back_that_can_be_a_copy_keeps_the_placeholders) {
  struct Case {
    std::string what;
    std::vector<std::vector<Json>> passes;  // each pass's exchange after its SELECT
    std::string work;                       // Work's memberships after each pass
  };
  const Json done = send("{tag} OK done");
  std::vector<Json> kept_back = search_all("5 10");
  for (const Json& step : {fetch_of("10"), done, fetch_of("10"), done}) kept_back.push_back(step);
  const std::vector<Case> cases = {
      {"kept back since before the move", {search_all("5")}, ""},
      {"new since the move, kept back", {kept_back, search_all("5 10")}, "p,p,p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MovedToWork m("done");
    m.fx.exec("UPDATE mailboxes SET uidnext = 10 WHERE id = '" + m.work + "'");
    ASSERT_TRUE(note_withheld(m.fx.store(), m.work, {5}, 4294967295u));
    std::vector<std::vector<Json>> steps;
    for (const auto& pass : c.passes) {
      steps.push_back(select_steps({.path = "Work", .exists = 2, .uidnext = 11}));
      steps.push_back(pass);
    }
    ASSERT_TRUE(m.connect(script(steps)));
    for (std::size_t i = 0; i < c.passes.size(); ++i) {
      ASSERT_EQ(m.sync(), "");
      EXPECT_EQ(m.listed(), c.work) << "after pass " << i + 1;
    }
    EXPECT_EQ(m.messages(), c.work.empty() ? 0 : 3);
    EXPECT_EQ(m.shown(), c.work.empty() ? 0 : 3);
    EXPECT_TRUE(m.in_step()) << "the session is out of step";
  }
}

// m1's copy arrives, m2's is kept back, m3's was expunged by another client: the pass keeps the
// placeholders of m2 and m3. The withheld retry answers m2's copy, the last that could be one; if
// no mail came since the pass (UIDNEXT as it saw it), m3's placeholder goes there, its thread told
// to the page, and no pass is needed. Mail that came since may be m3's copy: it waits for the pass.
TEST(Placeholders, the_retry_that_answers_the_last_copy_kept_back_drops_the_placeholders_left) {
  struct Case {
    std::string what;
    std::uint32_t uidnext;  // at the retry's SELECT
    std::string work;       // Work's memberships after the retry
    bool told;              // m3's thread named to the page
  };
  const std::vector<Case> cases = {
      {"no mail came since the pass", 4, "1,2", true},
      {"mail came since the pass", 5, "p,1,2", false},
  };
  const Json done = send("{tag} OK done");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MovedToWork m("done");
    ASSERT_TRUE(m.connect(script({select_steps({.path = "Work", .exists = 2, .uidnext = 4}), search_all("1 2"),
                                  {fetch_of("1:2"), copy_answer(1, 1), done, fetch_of("2"), done},
                                  select_steps({.path = "Work", .exists = 2, .uidnext = c.uidnext}),
                                  {expect("\\S+ UID SEARCH UID 2"), send("* SEARCH 2"), done},
                                  {fetch_of("2"), copy_answer(2, 2), done}})));
    ASSERT_EQ(m.sync(), "");
    EXPECT_EQ(m.listed(), "p,p,1");
    auto heard = m.ctx.events->subscribe();
    auto retried = m.run(retry_withheld(*m.session, m.ctx, {m.folder}, m.folder));
    ASSERT_TRUE(retried) << fmt_sync_error(retried.error());
    EXPECT_EQ(retried->answered, 1u);
    EXPECT_EQ(m.listed(), c.work);
    EXPECT_EQ(m.messages(), c.told ? 2 : 3);
    EXPECT_EQ(m.seeded(3), c.told ? "" : std::to_string(m.ids[2]) + "/full/Body of m3");
    EXPECT_EQ(m.shown(), c.told ? 2 : 3);
    bool told = false;
    for (;;) {
      auto got = heard.try_recv();
      const auto* e = std::get_if<MailEvent>(&got);
      if (!e) break;
      if (const auto* changed = std::get_if<ThreadsChangedEvent>(e))
        told = told || std::count(changed->thread_ids.begin(), changed->thread_ids.end(), "t3") > 0;
    }
    EXPECT_EQ(told, c.told);
    EXPECT_TRUE(m.in_step()) << "the session is out of step";
  }
}

}  // namespace
}  // namespace tevra
