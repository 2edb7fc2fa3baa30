// An operation row whose stored texts can't be read, beside a genuine failed one: every reader of
// operation rows goes on. The pending readers skip or fail it, the failed list shows it beside the
// genuine one, undo of another action works, and it can be discarded.
#include <gtest/gtest.h>

#include "mail/host/op_executor.h"
#include "mail/ops/apply_op.h"
#include "mail/ops/failed_ops.h"
#include "mail/ops/target_repair.h"
#include "mail/ops/undo.h"
#include "mail/sync/counts.h"
#include "support/mail_fixture.h"

namespace tevra::ops {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

struct World {
  test::MailFixture fx;
  std::int64_t genuine_msg = 0, broken_msg = 0;
  World() {
    fx.account("a");
    fx.mailbox("a", "INBOX", "inbox");
    fx.mailbox("a", "Archive", "archive");
    genuine_msg = fx.message({.account = "a", .thread = "t1", .mailboxes = {"a|INBOX"}, .subject = "Genuine"});
    broken_msg = fx.message({.account = "a", .thread = "t2", .mailboxes = {"a|INBOX"}, .subject = "Broken"});
  }
  ApplyResult move(const std::string& thread) {
    auto r = submit_op(fx.store(), OpRequest{std::nullopt, {thread}, "a|Archive", false, OpKind::Move}, kNow);
    EXPECT_TRUE(r) << r.error().text();
    return *r;
  }
  std::string mailbox_of(std::int64_t msg) {
    return fx.scalar_text("SELECT COALESCE(group_concat(mailbox_id), '-') FROM message_mailboxes WHERE message_id = " +
                          std::to_string(msg));
  }
  std::int64_t rows(const std::string& id) { return fx.scalar("SELECT COUNT(*) FROM ops WHERE id = '" + id + "'"); }
};

TEST(UnreadableOps, one_bad_row_breaks_no_reader_of_the_others) {
  enum class Undo { refused, not_found, undone };
  struct Case {
    const char* name;
    const char* damage;  // SET clause for the broken row
    bool unreadable;
    bool names_thread;    // its thread (and so its subject) can still be read
    bool image_restored;  // discarding it puts its message back in the inbox
    Undo undo;            // undo of its own action
  };
  const Case cases[] = {
      {"thread ids not JSON", "thread_ids_json = 'oops'", true, false, true, Undo::refused},
      {"thread ids of numbers", "thread_ids_json = '[1,2]'", true, false, true, Undo::refused},
      {"plan cut short", "args_json = substr(args_json, 1, length(args_json) - 1)", true, true, true, Undo::refused},
      {"plan without its action", "args_json = '{}'", true, true, true, Undo::not_found},
      {"plan of the wrong type", "args_json = '[]'", true, true, true, Undo::not_found},
      {"step of an unknown type", "args_json = replace(args_json, '\"move_to\"', '\"teleport\"')", true, true, true,
       Undo::refused},
      {"system as text", "args_json = replace(args_json, '\"system\":false', '\"system\":\"no\"')", true, true, true,
       Undo::refused},
      {"image not JSON", "undo_json = 'nope'", true, true, false, Undo::refused},
      {"image empty", "undo_json = ''", true, true, false, Undo::refused},
      {"attempts as text", "attempts = 'three'", true, true, true, Undo::refused},
      {"plan as bytes", "args_json = CAST(args_json AS BLOB)", true, true, true, Undo::refused},
      {"unknown kind", "kind = 'archive'", false, true, true, Undo::undone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const ApplyResult genuine = w.move("t1");
    const std::string genuine_id = genuine.op_ids.at(0);
    w.fx.exec("UPDATE ops SET state = 'failed', attempts = 3, last_error = 'imap: NO' WHERE id = '" + genuine_id + "'");
    const ApplyResult broken = w.move("t2");
    const std::string broken_id = broken.op_ids.at(0);
    w.fx.exec(std::string("UPDATE ops SET ") + c.damage + " WHERE id = '" + broken_id + "'");

    // While it waits: the counts, the sync's target repair and the executor go on.
    ASSERT_TRUE(compute_counts(w.fx.store()));
    ASSERT_TRUE(resolve_pending_op_targets(w.fx.store()));
    ASSERT_TRUE(rebind_ops_after_reset(w.fx.store(), "a|INBOX"));
    auto claimed = housekeep_and_claim(w.fx.store(), "a", kNow + 10'000);
    ASSERT_TRUE(claimed) << claimed.error().text();
    EXPECT_EQ(claimed->bad_plan_ids.size(), c.unreadable ? 1u : 0u);
    EXPECT_EQ(claimed->rows.size(), c.unreadable ? 0u : 1u);
    // Failed for good, damaged as before (the executor's own write may have mended a column).
    w.fx.exec(std::string("UPDATE ops SET state = 'failed', ") + c.damage + " WHERE id = '" + broken_id + "'");

    // Listed beside the genuine one, oldest first.
    auto listed = list_failed_ops(w.fx.store());
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 2u);
    const OpView& g = listed->at(0);
    EXPECT_EQ(g.op_id, genuine_id);
    EXPECT_EQ(g.kind, "move");
    EXPECT_EQ(g.subject, "Genuine");
    EXPECT_EQ(g.target_name, "Archive");
    EXPECT_EQ(g.last_error, "imap: NO");
    const OpView& b = listed->at(1);
    EXPECT_EQ(b.op_id, broken_id);
    EXPECT_EQ(b.kind, "move");
    EXPECT_EQ(b.state, "failed");
    EXPECT_EQ(b.subject, c.names_thread ? std::optional<std::string>("Broken") : std::nullopt);
    EXPECT_EQ(b.thread_ids, c.names_thread ? std::vector<std::string>{"t2"} : std::vector<std::string>{});
    if (c.unreadable) {
      ASSERT_TRUE(b.last_error);
      EXPECT_EQ(b.last_error->rfind("bad plan: ", 0), 0u) << *b.last_error;
    }

    // Undo of its own action answers in words and changes nothing; a row it can't find stays.
    auto own = undo_op(w.fx.store(), broken.action_id, kNow + 20'000);
    switch (c.undo) {
      case Undo::refused:
        ASSERT_FALSE(own);
        EXPECT_EQ(own.error().text().rfind("mail store: corrupt op row: ", 0), 0u) << own.error().text();
        EXPECT_EQ(w.rows(broken_id), 1);
        break;
      case Undo::not_found:
        ASSERT_TRUE(own) << own.error().text();
        EXPECT_EQ(own->kind, UndoOutcome::Kind::NothingFound);
        EXPECT_EQ(w.rows(broken_id), 1);
        break;
      case Undo::undone:
        ASSERT_TRUE(own) << own.error().text();
        EXPECT_EQ(own->kind, UndoOutcome::Kind::NothingQueued);
        EXPECT_EQ(w.rows(broken_id), 0);
        EXPECT_EQ(w.mailbox_of(w.broken_msg), "a|INBOX");
        break;
    }

    // Undo of the genuine action is not stopped by it.
    auto undone = undo_op(w.fx.store(), genuine.action_id, kNow + 20'000);
    ASSERT_TRUE(undone) << undone.error().text();
    EXPECT_EQ(w.rows(genuine_id), 0);
    EXPECT_EQ(w.mailbox_of(w.genuine_msg), "a|INBOX");

    // And it can be discarded: gone, its message back where it was when its image can be read.
    if (c.undo != Undo::undone) {
      EXPECT_EQ(w.mailbox_of(w.broken_msg), "a|Archive");
      auto discarded = discard_failed_op(w.fx.store(), broken_id);
      ASSERT_TRUE(discarded) << discarded.error().text();
      EXPECT_TRUE(*discarded);
      EXPECT_EQ(w.rows(broken_id), 0);
      EXPECT_EQ(w.mailbox_of(w.broken_msg), c.image_restored ? "a|INBOX" : "a|Archive");
    }
    auto after = list_failed_ops(w.fx.store());
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_TRUE(after->empty());
  }
}

// The executor's housekeeping clears tab-undo images a day old; one image that isn't JSON goes with
// them instead of failing every claim after it.
TEST(UnreadableOps, an_unreadable_undo_image_stops_no_claim) {
  World w;
  const ApplyResult pending = w.move("t1");
  const std::int64_t day = 86'400'000;
  w.fx.kv("retab_undo:old", R"({"at":)" + std::to_string(kNow - 2 * day) + R"(,"threads":[],"messages":[]})");
  w.fx.kv("retab_undo:fresh", R"({"at":)" + std::to_string(kNow) + R"(,"threads":[],"messages":[]})");
  w.fx.kv("retab_undo:cut", R"({"at":)");
  auto claimed = housekeep_and_claim(w.fx.store(), "a", kNow + 10'000);
  ASSERT_TRUE(claimed) << claimed.error().text();
  ASSERT_EQ(claimed->rows.size(), 1u);
  EXPECT_EQ(claimed->rows[0].id, pending.op_ids.at(0));
  EXPECT_EQ(w.fx.scalar_text("SELECT group_concat(key) FROM kv WHERE key LIKE 'retab!_undo:%' ESCAPE '!'"),
            "retab_undo:fresh");
}

}  // namespace
}  // namespace tevra::ops
