/*
 * Checks that an operation's arguments survive the trip to JSON text and back, and how rows of the
 * ops table are read. One richly filled value is written, searched for exact fragments and parsed
 * again, which pins both the text format and the equality of the result. A table of hand-written
 * texts then fixes which deviations the reader tolerates and what it says about the others. The
 * last test inserts rows with plain SQL, so malformed text can reach query_ops without passing
 * through the writer.
 */
#include <gtest/gtest.h>

#include "mail/ops/op_records.h"
#include "support/mail_fixture.h"

namespace tevra::ops {
namespace {

// The cast from an index relies on the kinds being numbered from 0 without gaps; a gap would ask
// for the name of a value that is no kind.
TEST(OpRecords, KindNamesRoundTripAndRejectNearMisses) {
  for (std::size_t i = 0; i < kOpKindCount; ++i) {
    const auto kind = static_cast<OpKind>(i);
    EXPECT_EQ(parse_op_kind(op_kind_name(kind)), kind);
  }
  // Names match exactly: a capital, a hyphen for the underscore or one trailing space is enough to
  // be refused.
  for (const char* bad : {"Done", "mark-read", "", "done ", "archive"}) EXPECT_FALSE(parse_op_kind(bad)) << bad;
}

// The values sit at the edges of what must survive: the largest 32-bit flag mask, negative ids and
// times, and a pinned value of false, which must not read back as absent.
Args full_args() {
  Effect e;
  e.remove_from = {"a|INBOX"};
  e.add_to = "a|Trash";
  e.moved = {3, -4};
  e.flag_on = 4294967295u;
  e.pinned = false;
  e.snooze_set = true;
  e.snooze_until = -7;
  // The thread id holds a quote, a backslash, a tab, a control byte and a non-ASCII letter. The
  // writer has to escape the first four and leave the letter as it is.
  ThreadSnap snap{"t\"\\\t\x01é", "acc", ThreadState{true, false, std::nullopt}, {{3, 1}},
                  {{"a|INBOX", -2, 3, std::nullopt}, {"a|All", 9, 3, 77}}};
  // The second target has neither message id nor UID, so absent values are covered next to present
  // ones.
  Step step{"a|INBOX", "INBOX", 5, StepAction{StepAction::Type::CopyTo, 0, "a|Label", "Label"},
            {{3, "<m@x>", 12}, {4, std::nullopt, std::nullopt}}};
  // Three targets for the forms of a copy mark: sent with a time and a floor, made with a known
  // UID, and made without one.
  Step move{"a|INBOX", "INBOX", 5, StepAction{StepAction::Type::MoveTo, 0, "a|Trash", "Trash"},
            {{5, "<s@x>", 13, CopyMark{CopyMark::State::sent, 1'800'000'000'123, 40, std::nullopt}},
             {6, "<d@x>", 14, CopyMark{CopyMark::State::made, 0, std::nullopt, 41}},
             {7, "<u@x>", 15, CopyMark{CopyMark::State::made, 0, std::nullopt, std::nullopt}}}};
  Step flags{"a|All", "All", std::nullopt, StepAction{StepAction::Type::RemoveFlags, 1, {}, {}}, {}};
  return Args{"act", true, e, Snapshot{snap}, {step, flags, move}};
}

// The check for blanks works because no string in full_args contains a space; adding one there
// would fail it although the layout is still compact.
TEST(OpRecords, ArgsWriteCompactlyAndReadBackEqual) {
  const Args args = full_args();
  const std::string text = *args_to_json(args);
  EXPECT_EQ(text.find(' '), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this also pins the order
  // of the leading keys.
  EXPECT_EQ(text.rfind("{\"action\":\"act\",\"system\":true,\"effect\":{\"remove_from\"", 0), 0u) << text;
  EXPECT_NE(text.find(R"(t\"\\\t\u0001é)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("action":{"type":"copy_to","mailbox_id":"a|Label","path":"Label"})"), std::string::npos);
  // A target writes its absent values as null, whereas a copy mark carries only the fields of its
  // state: at and floor when sent, uid when made.
  EXPECT_NE(text.find(R"({"msg":4,"rfc":null,"uid":null,"copy":null})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("copy":{"state":"sent","at":1800000000123,"floor":40})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("copy":{"state":"made","uid":41})"), std::string::npos) << text;
  auto back = parse_args_json("  " + text + "\n");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, args);

  // Absent parts are written as null, but the reader also accepts their keys being left out, takes
  // a missing system as false and does not depend on key order.
  const Args bare{"x", false, std::nullopt, std::nullopt, {}};
  EXPECT_EQ(*args_to_json(bare), R"({"action":"x","system":false,"effect":null,"revert_to":null,"steps":[]})");
  EXPECT_EQ(*parse_args_json(R"({"steps":[],"action":"x"})"), bare);
}

// Unknown keys are skipped, while repeated ones are errors. Leaving system out is fine but an
// explicit null is not. Flag bits must fit 0 to 4294967295, so 4294967296 is refused. A thread's
// state may also be an array, but of exactly three values: [true,false] fails with its length.
TEST(OpRecords, ReaderAcceptsOrRejectsStoredText) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  const std::string step_head = R"({"action":"a","steps":[{"mailbox_id":"m","path":"p","targets":[)";
  const Case cases[] = {
      {"{}", "missing field `action`"},
      {R"({"action":"a","system":null,"steps":[]})", "invalid type: null"},
      {R"({"action":"a","action":"b","steps":[]})", "duplicate field `action`"},
      {R"({"action":"a","steps":[]} x)", "trailing"},
      {R"({"action":"a","steps":[],"extra":{"deep":[1]}})", ""},
      {R"({"action":"a","steps":[{"mailbox_id":"m","path":"p","targets":[],"action":{"bits":2,"type":"add_flags"}}]})", ""},
      {R"({"action":"a","steps":[{"mailbox_id":"m","path":"p","targets":[],"action":{"type":"move"}}]})", "unknown variant `move`"},
      {R"({"action":"a","steps":[{"mailbox_id":"m","path":"p","targets":[],"action":{"type":"move_to","mailbox_id":"x"}}]})", "missing field `path`"},
      {R"({"action":"a","steps":[{"mailbox_id":"m","path":"p","targets":[],"action":{"type":"move_to","mailbox_id":"x","path":"y","bits":3}}]})", ""},
      {R"({"action":"a","steps":[{"mailbox_id":"m","path":"p","targets":[],"action":{"type":"add_flags","bits":-1}}]})", "invalid"},
      {R"({"action":"a","steps":[{"mailbox_id":"m","path":"p","targets":[],"action":{"type":"add_flags","bits":4294967296}}]})", "invalid"},
      {R"({"action":"a","steps":[{"mailbox_id":"m","path":"p","targets":[{"msg":12.0}],"action":{"type":"add_flags","bits":1}}]})", "invalid type"},
      {R"({"action":"a","steps":[{"mailbox_id":"m","path":"p","targets":[{"msg":"12"}],"action":{"type":"add_flags","bits":1}}]})", "invalid type"},
      {R"({"action":"a","steps":[{"mailbox_id":"m","path":"p","targets":[{"msg":12}],"action":{"type":"add_flags","bits":1}}]})", ""},
      {R"({"action":"a","steps":[{"mailbox_id":"m","path":"p","targets":[{"msg":12,"copy":null}],"action":{"type":"add_flags","bits":1}}]})", ""},
      {R"({"action":"a","steps":[{"mailbox_id":"m","path":"p","targets":[{"msg":12,"copy":{"state":"made"}}],"action":{"type":"add_flags","bits":1}}]})", ""},
      {R"({"action":"a","steps":[{"mailbox_id":"m","path":"p","targets":[{"msg":12,"copy":{"state":"lost"}}],"action":{"type":"add_flags","bits":1}}]})", "unknown variant `lost`"},
      {R"({"action":"a","steps":[{"mailbox_id":"m","path":"p","targets":[{"msg":12,"copy":{"state":"sent"}}],"action":{"type":"add_flags","bits":1}}]})", "missing field `at`"},
      {R"({"action":"a","steps":[{"mailbox_id":"m","path":"p","targets":[{"msg":12,"copy":{"state":"made","uid":"7"}}],"action":{"type":"add_flags","bits":1}}]})", "invalid type"},
      {R"({"action":"a","steps":[],"revert_to":{"threads":[{"id":"t","account_ids":"a","messages":[],"memberships":[]}]}})", "missing field `account_id`"},
      {R"({"action":"a","steps":[],"revert_to":{"threads":[{"id":"t","account_id":"a","state":[true,false],"messages":[],"memberships":[]}]}})", "invalid length 2"},
      {R"({"action":"a","steps":[],"revert_to":{"threads":[{"id":"t","account_id":"a","state":[true,false,null],"messages":[],"memberships":[]}]}})", ""},
      {R"({"action":"a","steps":[],"revert_to":{"threads":[{"id":"t","account_id":"a","state":null,"messages":[[1]],"memberships":[]}]}})", "invalid length 1"},
  };
  for (const auto& c : cases) {
    auto r = parse_args_json(c.text);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r) << c.text << " -> " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.text;
      // The fixed prefix must open the message; the detail may stand anywhere after it.
      EXPECT_EQ(r.error().text().rfind("mail store: corrupt op row: ", 0), 0u) << r.error().text();
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.text << " -> " << r.error().text();
    }
  }
}

// The kind is deliberately not a real one, as the reader must hand it through unchanged. The state
// is left to the column default, which the last query relies on being pending. A failed ASSERT
// here leaves only this helper, not the calling test.
void insert_row(test::MailFixture& fx, const std::string& id, const std::string& args, const char* undo,
                std::int64_t created) {
  auto w = fx.store().write();
  auto st = *w->prepare(
      "INSERT INTO ops (id, account_id, kind, thread_ids_json, args_json, undo_json, not_before_ms, created_at_ms) "
      "VALUES (?1, 'a', 'weird', '[\"t\"]', ?2, ?3, 0, ?4)");
  st.bind(1, id).bind(2, args).bind(4, created);
  // SQL NULL and empty text mean different things: NULL reads as a row without an undo image,
  // empty text as a corrupt one.
  if (undo) st.bind(3, std::string(undo)); else st.bind_null(3);
  ASSERT_TRUE(st.run());
}

TEST(OpRecords, QueryReadsRowsInCreationOrderAndFailsWholeOnACorruptRow) {
  test::MailFixture fx;
  fx.account("a");
  // The row inserted first carries the later time, so returning rows in insertion order would fail
  // the check below.
  insert_row(fx, "r2", R"({"action":"x","steps":[]})", nullptr, 20);
  insert_row(fx, "r1", R"({"action":"x","steps":[]})", R"({"threads":[]})", 10);
  {
    // The block ends this write handle before insert_row asks the store for another.
    auto w = fx.store().write();
    auto rows = query_ops(*w, "json_extract(args_json, '$.action') = ?1", {std::string("x")});
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].id, "r1");
    EXPECT_TRUE((*rows)[0].undo.has_value());
    EXPECT_FALSE((*rows)[1].undo.has_value());
    EXPECT_EQ((*rows)[1].kind, "weird");
    // One placeholder and no values: this must be an error, not a query that silently compares
    // with NULL.
    EXPECT_FALSE(query_ops(*w, "id = ?1", {}));  // parameter count differs
  }
  // Time 15 puts the bad row between the two good ones, so r1 has already been read when it is
  // met, and still nothing may be returned.
  insert_row(fx, "r3", R"({"action":"x","steps":[]})", "", 15);  // empty image text is corrupt
  auto w = fx.store().write();
  auto rows = query_ops(*w, "state = 'pending'");
  ASSERT_FALSE(rows);
  EXPECT_NE(rows.error().text().find("corrupt op row: "), std::string::npos);
}

}  // namespace
}  // namespace tevra::ops
