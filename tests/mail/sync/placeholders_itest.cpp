// A message moved into a folder is listed there under a placeholder until the folder's sync stores
// the server's copy. Against a scripted server (another client's expunge between the move and the
// sync is a matter of timing on a real one): once the move is done, a sync of the folder that finds
// no copy drops the placeholder; a move still waiting or failed keeps it, and so does a pass where
// the copy may be among the messages the server kept back.
#include <gtest/gtest.h>

#include "mail/ops/apply_op.h"
#include "mail/sync/headers.h"
#include "mail/sync/reconcile.h"
#include "mail/sync/store_headers.h"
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

Json fetch_of(const std::string& set) {
  return expect("\\S+ UID FETCH " + set + " \\(UID FLAGS .*BODY.PEEK\\[HEADER\\] MODSEQ\\)");
}

// A SELECT of Work whose UIDNEXT shows three copies arrived, the search finding `listed`, then `rest`.
std::string work_script(const std::string& listed, const std::vector<Json>& rest) {
  return script({select_steps({.path = "Work", .exists = 3, .uidnext = 4}), search_all(listed), rest});
}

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
    test::MailFixture fx;
    fx.account("acc");
    fx.mailbox("acc", "INBOX", "inbox");
    const std::string work = fx.mailbox("acc", "Work", "custom");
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
                                          .message_id = "m" + std::to_string(k) + "@x"});
      fx.exec("INSERT INTO message_mailboxes (mailbox_id, uid, message_id) VALUES ('acc|INBOX', " +
              std::to_string(k) + ", " + std::to_string(id) + ")");
      fx.rebuild(thread);
      threads.push_back(thread);
    }
    ASSERT_TRUE(ops::submit_op(fx.store(), ops::OpRequest{.thread_ids = threads, .target = work,
                                                          .kind = ops::OpKind::Move},
                               1'700'000'000'000));
    ASSERT_EQ(fx.scalar("SELECT COUNT(*) FROM message_mailboxes WHERE mailbox_id = '" + work + "' AND uid <= 0"), 3);
    if (c.op_state == "gone") fx.exec("DELETE FROM ops");
    else fx.exec("UPDATE ops SET state = '" + c.op_state + "'");

    auto server = peers::ScriptedImap::start(work_script(c.listed, c.fetch));
    ASSERT_TRUE(server) << server.error();
    peers::AsyncRunner run;
    auto session =
        run(open_imap_session({"localhost", (*server)->port()}, {LoginKind::Password, "u@x", "pw"}, quick_session()));
    ASSERT_TRUE(session) << session.error();
    SyncContext ctx;
    ctx.store = fx.handle();
    ctx.account_id = "acc";
    ctx.events = std::make_shared<MailEventBus>(256);
    const SyncFolder folder{work, "Work", false, true, MailboxRole::Custom};
    auto r = run(sync_mailbox(*session, ctx, folder, std::nullopt, {}));
    ASSERT_TRUE(r) << fmt_sync_error(r.error());
    EXPECT_EQ(fx.scalar_text("SELECT COALESCE(group_concat(CASE WHEN uid > 0 THEN uid ELSE 'p' END, ','), '') FROM "
                             "(SELECT uid FROM message_mailboxes WHERE mailbox_id = '" + work + "' ORDER BY uid)"),
              c.work);
    EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM messages"), c.messages);
    // What the folder lists is what its thread views show.
    EXPECT_EQ(fx.scalar("SELECT COUNT(*) FROM thread_views WHERE mailbox_id = '" + work + "'"),
              static_cast<std::int64_t>(std::count(c.work.begin(), c.work.end(), ',') + (c.work.empty() ? 0 : 1)));
    EXPECT_TRUE(run(session->client->run(imap::Command("NOOP"))).has_value()) << "the session is out of step";
  }
}

}  // namespace
}  // namespace tevra
