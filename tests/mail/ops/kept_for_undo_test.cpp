// A message moved locally to a folder that then goes (gone from the server, rebuilt, expunged)
// while its operation is still waiting or has failed: it stays, shown nowhere, until the
// operation is settled; taking the operation back files it where it was.
#include <gtest/gtest.h>

#include <functional>

#include "mail/ops/apply_op.h"
#include "mail/ops/failed_ops.h"
#include "mail/ops/search.h"
#include "mail/ops/target_repair.h"
#include "mail/ops/undo.h"
#include "mail/store/reader_view.h"
#include "mail/sync/cursor_store.h"
#include "support/mail_fixture.h"

namespace tevra::ops {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

// An imap account with INBOX, Sent and a folder X; thread "t1" holds "m" (INBOX, unread, subject
// "zygote") and a reply in Sent that a move from the inbox leaves where it is.
struct World {
  test::MailFixture fx;
  std::int64_t msg = 0;
  std::int64_t inbox_uid = 0;
  World() {
    fx.account("a");
    fx.mailbox("a", "INBOX", "inbox");
    fx.mailbox("a", "Sent", "sent");
    fx.mailbox("a", "X", "custom");
    msg = fx.message({.account = "a", .thread = "t1", .mailboxes = {"a|INBOX"}, .subject = "zygote",
                      .date_ms = 1'700'000'000'000, .message_id = "<m@x>"});
    fx.message({.account = "a", .thread = "t1", .mailboxes = {"a|Sent"}, .subject = "Re: plans",
                .date_ms = 1'700'000'100'000, .flags = 1});
    fx.index(msg);
    inbox_uid = fx.scalar("SELECT uid FROM message_mailboxes WHERE mailbox_id = 'a|INBOX'");
  }
  // Moves the thread to X (locally at once) and leaves its row in `state`.
  std::string move_to_x(const std::string& state) {
    auto r = submit_op(fx.store(), OpRequest{std::nullopt, {"t1"}, "a|X", false, OpKind::Move}, kNow);
    EXPECT_TRUE(r) << r.error().text();
    fx.exec("UPDATE ops SET state = '" + state + "'");
    return r->op_ids.at(0);
  }
  std::string action() { return fx.scalar_text("SELECT json_extract(args_json, '$.action') FROM ops"); }
  std::int64_t count(const std::string& sql) { return fx.scalar("SELECT COUNT(*) FROM " + sql); }
  bool stored() { return count("messages WHERE id = " + std::to_string(msg)) == 1; }
  std::string filed() {
    return fx.scalar_text("SELECT COALESCE(group_concat(mailbox_id || ':' || uid), '') FROM message_mailboxes "
                          "WHERE message_id = " + std::to_string(msg));
  }
  // Where t1 is listed, with its message count.
  std::string listed() {
    return fx.scalar_text("SELECT COALESCE(group_concat(mailbox_id || '=' || message_count), '') FROM "
                          "(SELECT * FROM thread_views WHERE thread_id = 't1' ORDER BY mailbox_id)");
  }
  std::vector<std::string> found(const std::string& word) {
    SearchQuery q;
    q.words = {word};
    q.limit = 10;
    auto rows = search_threads(fx.store(), q);
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<std::string> ids;
    for (const auto& r : *rows) ids.push_back(r.thread_id);
    return ids;
  }
  std::size_t messages_read() {
    auto view = build_thread_view(fx.store(), "t1", [](const std::string&, const std::string&) {});
    EXPECT_TRUE(view && *view);
    return view && *view ? (*view)->messages.size() : 0;
  }
};

using GoFn = std::function<StoreResult<void>(World&)>;

// The ways X can let go of the moved message; the server copy of X has UID 3 by then.
std::vector<std::pair<std::string, GoFn>> ways_x_goes() {
  return {
      {"folder gone", [](World& w) { return drop_mailbox(w.fx.store(), "a|X"); }},
      {"folder rebuilt", [](World& w) { return reset_mailbox(w.fx.store(), "a|X", 99); }},
      {"UID expunged", [](World& w) { return forget_uids(w.fx.store(), "a|X", {3}); }},
  };
}

TEST(KeptForUndo, TakingTheMoveBackAfterItsFolderWentFilesTheMessageInTheInboxAgain) {
  struct Settle {
    std::string state;  // of the move's row when X goes
    std::function<void(World&, const std::string& op)> settle;
  };
  const std::pair<std::string, Settle> settles[] = {
      {"discard the failed move",
       {"failed", [](World& w, const std::string& op) { EXPECT_EQ(discard_failed_op(w.fx.store(), op), true); }}},
      {"undo the failed move",
       {"failed", [](World& w, const std::string&) { ASSERT_TRUE(undo_op(w.fx.store(), w.action(), kNow)); }}},
      {"undo the waiting move",
       {"pending", [](World& w, const std::string&) { ASSERT_TRUE(undo_op(w.fx.store(), w.action(), kNow)); }}},
  };
  for (const auto& [way, go] : ways_x_goes()) {
    for (const auto& [name, s] : settles) {
      SCOPED_TRACE(way + ", " + name);
      World w;
      const std::string op = w.move_to_x(s.state);
      w.fx.exec("UPDATE message_mailboxes SET uid = 3 WHERE mailbox_id = 'a|X'");
      ASSERT_EQ(w.filed(), "a|X:3");
      ASSERT_TRUE(go(w));
      // Kept, in no folder, and shown nowhere: not listed, not found, not in the conversation.
      EXPECT_TRUE(w.stored());
      EXPECT_EQ(w.filed(), "");
      EXPECT_EQ(w.listed(), "a|Sent=1");
      EXPECT_EQ(w.found("zygote"), std::vector<std::string>{});
      EXPECT_EQ(w.messages_read(), 1u);
      // A sync re-applying the waiting move has no folder to file it in.
      ASSERT_TRUE(resolve_pending_op_targets(w.fx.store()));
      EXPECT_EQ(w.filed(), "");
      EXPECT_EQ(w.listed(), "a|Sent=1");

      s.settle(w, op);
      EXPECT_EQ(w.count("ops"), 0);
      EXPECT_EQ(w.filed(), "a|INBOX:" + std::to_string(w.inbox_uid));
      EXPECT_EQ(w.fx.scalar("SELECT flags FROM messages WHERE id = " + std::to_string(w.msg)), 0);
      EXPECT_EQ(w.listed(), "a|INBOX=2,a|Sent=2");
      EXPECT_EQ(w.found("zygote"), std::vector<std::string>{"t1"});
      EXPECT_EQ(w.messages_read(), 2u);
    }
  }
}

TEST(KeptForUndo, AMessageNoOperationCanPutBackGoesWithItsFolder) {
  struct Case {
    std::string name;
    std::string setup;  // after the move to X, before X goes
  };
  const Case cases[] = {
      {"no operation", "DELETE FROM ops"},
      {"the move is done", "UPDATE ops SET state = 'done'"},
      {"the image files it only in X", "UPDATE ops SET undo_json = replace(undo_json, '\"a|INBOX\"', '\"a|X\"')"},
      {"the image's folder is gone too", "DELETE FROM mailboxes WHERE id = 'a|INBOX'"},
      {"the image can't be read", "UPDATE ops SET undo_json = '{\"threads\": ['"},
  };
  for (const auto& [way, go] : ways_x_goes()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(way + ", " + c.name);
      World w;
      w.move_to_x("failed");
      w.fx.exec("UPDATE message_mailboxes SET uid = 3 WHERE mailbox_id = 'a|X'");
      w.fx.exec(c.setup);
      ASSERT_TRUE(go(w));
      EXPECT_FALSE(w.stored());
      EXPECT_EQ(w.count("messages_fts"), 0);
      EXPECT_EQ(w.listed(), "a|Sent=1");
    }
  }
}

TEST(KeptForUndo, AKeptMessageGoesOnceNoOperationHoldsItAndNoUndoCanFileIt) {
  World w;
  w.fx.mailbox("a", "Old", "custom");
  const std::string first = w.move_to_x("failed");
  // A second failed move of the conversation holds it too, in a folder of its own.
  const std::string second = w.move_to_x("failed");
  w.fx.exec("UPDATE ops SET undo_json = replace((SELECT undo_json FROM ops WHERE id = '" + first +
            "'), '\"a|INBOX\"', '\"a|Old\"') WHERE id = '" + second + "'");
  ASSERT_TRUE(drop_mailbox(w.fx.store(), "a|X"));
  ASSERT_TRUE(drop_mailbox(w.fx.store(), "a|INBOX"));
  ASSERT_TRUE(w.stored());

  ASSERT_TRUE(discard_failed_op(w.fx.store(), first));
  EXPECT_TRUE(w.stored()) << "the second move still holds it";
  EXPECT_EQ(w.filed(), "");
  EXPECT_EQ(w.listed(), "a|Sent=1");
  EXPECT_EQ(w.found("zygote"), std::vector<std::string>{});

  ASSERT_TRUE(drop_mailbox(w.fx.store(), "a|Old"));
  ASSERT_TRUE(discard_failed_op(w.fx.store(), second));
  EXPECT_FALSE(w.stored());
  EXPECT_EQ(w.count("messages_fts"), 0);
  EXPECT_EQ(w.count("ops"), 0);
  EXPECT_EQ(w.listed(), "a|Sent=1");
}

}  // namespace
}  // namespace tevra::ops
