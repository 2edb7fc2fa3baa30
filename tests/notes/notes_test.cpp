/*
 * Checks what the notes module reads back from its two tables: the list of notes in a workspace
 * and the document state of one note. Rows are stored as raw text, loaded through load_note_metas
 * or load_note_doc_state, and compared as the JSON that would be sent out. The two loaders treat
 * broken data differently. A list skips a bad row and logs it, while a bad document state fails
 * the call, since there is nothing else to answer with.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "notes/doc_state.h"
#include "notes/note_meta.h"
#include "support/test_app.h"

namespace tevra {
namespace {

TEST(LoadNoteMetas, workspace_nodes_in_id_order_normalised) {
  test::TestApp app;
  // The row is archived, deleted and has an unknown field. It must still be listed, since the
  // loader filters by workspace only; the extra field is dropped, and the absent parentId and icon
  // are written as null.
  app.put_raw("notes_nodes", "n2",
              R"({"id":"n2","workspaceId":"ws","ownerId":"o2","title":"T2","kind":"page","tags":["a","b"],)"
              R"("isPinned":false,"position":"b","isArchived":true,"createdAt":"c","updatedAt":"u",)"
              R"("deletedAt":"2026-01-01T00:00:00+00:00","extra":1})");
  app.put_raw("notes_nodes", "N1",
              R"(["N1","ws","o1",null,"T1",null,"folder",[],true,"a",false,"c","u",null])");
  app.put_raw("notes_nodes", "n3",
              R"({"id":"n3","workspaceId":"WS","ownerId":"o","title":"T","kind":"k","tags":[],"isPinned":false,)"
              R"("position":"c","isArchived":false,"createdAt":"c","updatedAt":"u"})");
  // N1 comes first although it was stored second, because upper-case letters sort before
  // lower-case ones. n3 is missing because "WS" and "ws" are different workspaces.
  auto notes = load_note_metas(app.store(), "ws");
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_EQ(json_text(note_metas_json(*notes)),
            R"([{"id":"N1","workspaceId":"ws","ownerId":"o1","parentId":null,"title":"T1","icon":null,"kind":"folder",)"
            R"("tags":[],"isPinned":true,"position":"a","isArchived":false,"createdAt":"c","updatedAt":"u","deletedAt":null},)"
            R"({"id":"n2","workspaceId":"ws","ownerId":"o2","parentId":null,"title":"T2","icon":null,"kind":"page",)"
            R"("tags":["a","b"],"isPinned":false,"position":"b","isArchived":true,"createdAt":"c","updatedAt":"u",)"
            R"("deletedAt":"2026-01-01T00:00:00+00:00"}])");
  // A workspace without notes is a success with an empty list, not an error.
  auto none = load_note_metas(app.store(), "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A node that does not read, of whatever workspace, is passed over with one line naming it; every
// workspace still lists its own nodes.
TEST(LoadNoteMetas, an_unreadable_node_is_skipped_in_every_workspace) {
  struct Case {
    const char* text;
    const char* cause;  // the position, the end of the stored value, is appended
  };
  // The four ways a node can fail: text that breaks off, a value of the wrong type, an array one
  // element short, and a required field left out. All name "ws-a", so the "ws-b" round shows the
  // effect on a workspace the row does not belong to.
  const Case cases[] = {
      {R"({"id":"x","workspaceId":"ws-a",)", "EOF while parsing an object"},
      {R"({"id":"x","workspaceId":"ws-a","ownerId":"o","title":"T","kind":"k","tags":[],"isPinned":false,)"
       R"("position":3,"isArchived":false,"createdAt":"c","updatedAt":"u"})",
       "invalid type: integer `3`, expected a string"},
      {R"(["x","ws-a","o",null,"T",null,"k",[],false,"p",false,"c","u"])",
       "invalid length 13, expected struct NoteMeta with 14 elements"},
      {R"({"id":"x","workspaceId":"ws-a","ownerId":"o","title":"T","kind":"k","isPinned":false,)"
       R"("position":"p","isArchived":false,"createdAt":"c","updatedAt":"u"})",
       "missing field `tags`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::TestApp app;
    app.put_raw("notes_nodes", "a", R"(["a","ws-a","o",null,"A",null,"page",[],false,"p",false,"c","u",null])");
    // The key sorts between "a" and "z", so the loader has to carry on past the bad row to find
    // the node of "ws-b".
    app.put_raw("notes_nodes", "m-bad", c.text);
    app.put_raw("notes_nodes", "z", R"(["z","ws-b","o",null,"Z",null,"page",[],false,"p",false,"c","u",null])");
    // Each load reads the whole table and reports the bad row again, so the same log line is
    // expected in both rounds.
    for (const auto& [ws, id] : {std::pair{"ws-a", "a"}, std::pair{"ws-b", "z"}}) {
      testing::internal::CaptureStderr();
      auto notes = load_note_metas(app.store(), ws);
      const std::string log = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(notes) << notes.error();
      ASSERT_EQ(notes->size(), 1u);
      EXPECT_EQ(notes->front().id, id);
      // The column can be computed as the text's length because each text is a single line of
      // plain ASCII.
      EXPECT_EQ(log, std::string("[notes] notes_nodes row \"m-bad\" unreadable, skipped: ") + c.cause +
                         " at line 1 column " + std::to_string(std::strlen(c.text)) + "\n");
    }
  }
}

// A table that can't be read still fails the call: no empty list stands in for it.
TEST(LoadNoteMetas, a_table_that_cant_be_read_fails) {
  test::TestApp app;
  // The table has to be dropped, not just left empty: an empty one would give a successful empty
  // list.
  app.drop_table("notes_nodes");
  auto notes = load_note_metas(app.store(), "ws");
  ASSERT_FALSE(notes);
  EXPECT_EQ(notes.error(), "table 'notes_nodes' does not exist");
}

TEST(NoteDocState, answers_stored_state_as_read_or_empty) {
  test::TestApp app;
  // Neither a node nor a state exists for this id, and the answer is still a success with empty
  // fields.
  auto empty = load_note_doc_state(app.store(), "ws", "no-such-note");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(json_text(note_doc_state_json(*empty)), R"({"snapshotB64":"","lastCompactedUpdateId":0,"updates":[]})");

  // Updates naming other notes, repeated keys and out-of-order sequence numbers come back as stored.
  app.put_raw("notes_doc_state", "n1",
              "{ \"extra\": true, \"updates\": [[\"k\",\"w2\",\"n9\",\"c\",5,\"AA==\",\"t\"],"
              "{\"idempotencyKey\":\"k\",\"workspaceId\":\"ws\",\"noteId\":\"n1\",\"clientId\":\"c\",\"clientSeq\":-2,"
              "\"updateB64\":\"\",\"createdAt\":\"t\",\"x\":1}],\n \"lastCompactedUpdateId\": 9223372036854775807,"
              " \"snapshotB64\": \"U05BUA==\" }");
  // Stored spacing, key order and unknown fields disappear, and the update given as an array comes
  // out as an object. The id 9223372036854775807 is the largest i64 and must come back exactly;
  // passing through a double would round it up to 9223372036854775808.
  auto state = load_note_doc_state(app.store(), "ws", "n1");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(json_text(note_doc_state_json(*state)),
            R"({"snapshotB64":"U05BUA==","lastCompactedUpdateId":9223372036854775807,"updates":[)"
            R"({"idempotencyKey":"k","workspaceId":"w2","noteId":"n9","clientId":"c","clientSeq":5,"updateB64":"AA==","createdAt":"t"},)"
            R"({"idempotencyKey":"k","workspaceId":"ws","noteId":"n1","clientId":"c","clientSeq":-2,"updateB64":"","createdAt":"t"}]})");

  // A clientSeq of 3.0 is refused even though it is a whole number. One such update fails the
  // entire state, and the error is placed at the end of the stored text.
  const std::string bad_text =
      R"({"snapshotB64":"","lastCompactedUpdateId":0,"updates":[["k","w","n","c",3.0,"u","t"]]})";
  app.put_raw("notes_doc_state", "bad", bad_text);
  auto bad = load_note_doc_state(app.store(), "ws", "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: floating point `3.0`, expected i64 at line 1 column " + std::to_string(bad_text.size()));
}

TEST(NoteDocState, a_node_of_another_workspace_is_forbidden) {
  test::TestApp app;
  // The state row names no workspace of its own, so ownership can only be learned from this node,
  // which has the same key.
  app.put_raw("notes_nodes", "n1",
              R"({"id":"n1","workspaceId":"ws-b","ownerId":"o","title":"T","kind":"k","tags":[],"isPinned":false,)"
              R"("position":"a","isArchived":false,"createdAt":"c","updatedAt":"u"})");
  app.put_raw("notes_doc_state", "n1", R"({"snapshotB64":"secret","lastCompactedUpdateId":1,"updates":[]})");
  auto other = load_note_doc_state(app.store(), "ws-a", "n1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Forbidden");
  // The same note is readable from its own workspace, so the refusal above came from the workspace
  // and not from the data. The snapshot is returned as stored, without being decoded.
  auto own = load_note_doc_state(app.store(), "ws-b", "n1");
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->snapshot_b64, "secret");
}

}  // namespace
}  // namespace tevra
