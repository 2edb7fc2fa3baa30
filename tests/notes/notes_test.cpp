#include <gtest/gtest.h>

#include <cstring>

#include "notes/doc_state.h"
#include "notes/note_meta.h"
#include "support/test_app.h"

namespace tevra {
namespace {

TEST(LoadNoteMetas, workspace_nodes_in_id_order_normalised) {
  test::TestApp app;
  app.put_raw("notes_nodes", "n2",
              R"({"id":"n2","workspaceId":"ws","ownerId":"o2","title":"T2","kind":"page","tags":["a","b"],)"
              R"("isPinned":false,"position":"b","isArchived":true,"createdAt":"c","updatedAt":"u",)"
              R"("deletedAt":"2026-01-01T00:00:00+00:00","extra":1})");
  app.put_raw("notes_nodes", "N1",
              R"(["N1","ws","o1",null,"T1",null,"folder",[],true,"a",false,"c","u",null])");
  app.put_raw("notes_nodes", "n3",
              R"({"id":"n3","workspaceId":"WS","ownerId":"o","title":"T","kind":"k","tags":[],"isPinned":false,)"
              R"("position":"c","isArchived":false,"createdAt":"c","updatedAt":"u"})");
  auto notes = load_note_metas(app.store(), "ws");
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_EQ(json_text(note_metas_json(*notes)),
            R"([{"id":"N1","workspaceId":"ws","ownerId":"o1","parentId":null,"title":"T1","icon":null,"kind":"folder",)"
            R"("tags":[],"isPinned":true,"position":"a","isArchived":false,"createdAt":"c","updatedAt":"u","deletedAt":null},)"
            R"({"id":"n2","workspaceId":"ws","ownerId":"o2","parentId":null,"title":"T2","icon":null,"kind":"page",)"
            R"("tags":["a","b"],"isPinned":false,"position":"b","isArchived":true,"createdAt":"c","updatedAt":"u",)"
            R"("deletedAt":"2026-01-01T00:00:00+00:00"}])");
  auto none = load_note_metas(app.store(), "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(LoadNoteMetas, one_bad_node_fails_every_workspace) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id":"x","workspaceId":"other","ownerId":"o","title":"T","kind":"k","tags":[],"isPinned":false,)"
       R"("position":3,"isArchived":false,"createdAt":"c","updatedAt":"u"})",
       "invalid type: integer `3`, expected a string"},
      {R"(["x","other","o",null,"T",null,"k",[],false,"p",false,"c","u"])",
       "invalid length 13, expected struct NoteMeta with 14 elements"},
  };
  for (const auto& c : cases) {
    test::TestApp app;
    app.put_raw("notes_nodes", "x", c.text);
    auto r = load_note_metas(app.store(), "ws");
    ASSERT_FALSE(r);
    // The position is the end of the (compact) stored value.
    EXPECT_EQ(r.error(), std::string(c.error) + " at line 1 column " + std::to_string(std::strlen(c.text)));
  }
}

TEST(NoteDocState, answers_stored_state_as_read_or_empty) {
  test::TestApp app;
  auto empty = load_note_doc_state(app.store(), "ws", "no-such-note");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(json_text(note_doc_state_json(*empty)), R"({"snapshotB64":"","lastCompactedUpdateId":0,"updates":[]})");

  // Updates naming other notes, repeated keys and out-of-order sequence numbers come back as stored.
  app.put_raw("notes_doc_state", "n1",
              "{ \"extra\": true, \"updates\": [[\"k\",\"w2\",\"n9\",\"c\",5,\"AA==\",\"t\"],"
              "{\"idempotencyKey\":\"k\",\"workspaceId\":\"ws\",\"noteId\":\"n1\",\"clientId\":\"c\",\"clientSeq\":-2,"
              "\"updateB64\":\"\",\"createdAt\":\"t\",\"x\":1}],\n \"lastCompactedUpdateId\": 9223372036854775807,"
              " \"snapshotB64\": \"U05BUA==\" }");
  auto state = load_note_doc_state(app.store(), "ws", "n1");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(json_text(note_doc_state_json(*state)),
            R"({"snapshotB64":"U05BUA==","lastCompactedUpdateId":9223372036854775807,"updates":[)"
            R"({"idempotencyKey":"k","workspaceId":"w2","noteId":"n9","clientId":"c","clientSeq":5,"updateB64":"AA==","createdAt":"t"},)"
            R"({"idempotencyKey":"k","workspaceId":"ws","noteId":"n1","clientId":"c","clientSeq":-2,"updateB64":"","createdAt":"t"}]})");

  const std::string bad_text =
      R"({"snapshotB64":"","lastCompactedUpdateId":0,"updates":[["k","w","n","c",3.0,"u","t"]]})";
  app.put_raw("notes_doc_state", "bad", bad_text);
  auto bad = load_note_doc_state(app.store(), "ws", "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: floating point `3.0`, expected i64 at line 1 column " + std::to_string(bad_text.size()));
}

TEST(NoteDocState, a_node_of_another_workspace_is_forbidden) {
  test::TestApp app;
  app.put_raw("notes_nodes", "n1",
              R"({"id":"n1","workspaceId":"ws-b","ownerId":"o","title":"T","kind":"k","tags":[],"isPinned":false,)"
              R"("position":"a","isArchived":false,"createdAt":"c","updatedAt":"u"})");
  app.put_raw("notes_doc_state", "n1", R"({"snapshotB64":"secret","lastCompactedUpdateId":1,"updates":[]})");
  auto other = load_note_doc_state(app.store(), "ws-a", "n1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Forbidden");
  auto own = load_note_doc_state(app.store(), "ws-b", "n1");
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->snapshot_b64, "secret");
}

}  // namespace
}  // namespace tevra
