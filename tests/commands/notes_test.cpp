/*
 * Runs the note, local-store and legacy-import commands by handing each handler to the test app,
 * then checks the answer or the records left in the key-value store. Reading notes passes three
 * gates in order: arguments, session, workspace access. The local store and the import need no
 * session. Tests plant records with put_raw, which takes plain text, so damaged rows can be set up
 * as easily as good ones. gtest builds a new fixture, and with it a new TestApp, for each test,
 * and the import tests count on starting without a marker.
 */
#include <gtest/gtest.h>

#include <future>

#include "commands/notes.h"
#include "kv_store/kv_store.h"
#include "support/test_app.h"
#include "util/json_read.h"

namespace tevra {
namespace {

namespace c = commands;

// The result is dereferenced unchecked, so the text passed in must be valid JSON.
Json parse(const char* text) { return *parse_json(text); }

class NotesCommands : public ::testing::Test {
 protected:
  // The handler and its name are passed separately. The name is what argument errors quote, so it
  // has to match the handler for the expected texts to hold.
  Result<Json> call(const test::TestApp::Body& body, const std::string& name, Json args = Json::object()) {
    return app.call(body, name, std::move(args));
  }
  // The access record's key is the workspace and the user joined by a colon, for example "ws-a:u".
  // It grants viewing of notes and nothing for tasks.
  void grant(const std::string& ws, const std::string& user) {
    app.put_raw("workspace_acl", ws + ":" + user, R"({"notes":"view","tasks":"none"})");
  }
  test::TestApp app;
};

TEST_F(NotesCommands, notes_commands_need_a_session_and_access) {
  app.put_raw("notes_nodes", "n1",
              R"({"id":"n1","workspaceId":"ws-a","ownerId":"o","title":"T","kind":"k","tags":[],"isPinned":false,)"
              R"("position":"a","isArchived":false,"createdAt":"c","updatedAt":"u"})");
  const Json list_args = {{"workspaceId", "ws-a"}};
  const Json doc_args = {{"workspaceId", "ws-a"}, {"noteId", "n1"}};
  EXPECT_EQ(call(c::notes_list, "notes_list", list_args).error(), "Not authenticated");
  EXPECT_EQ(call(c::notes_get_doc_state, "notes_get_doc_state", doc_args).error(), "Not authenticated");
  // There is still no session here, yet the missing noteId is what gets reported: arguments are
  // read before the session is checked.
  EXPECT_EQ(call(c::notes_get_doc_state, "notes_get_doc_state", {{"workspaceId", "ws-a"}}).error(),
            "invalid args `noteId` for command `notes_get_doc_state`: command notes_get_doc_state missing required key noteId");
  EXPECT_EQ(call(c::notes_list, "notes_list", {{"workspaceId", 5}}).error(),
            "invalid args `workspaceId` for command `notes_list`: invalid type: integer `5`, expected a string");

  app.sign_in("u");
  // Signing in alone is not enough. The same call succeeds once grant() has written the access
  // record.
  EXPECT_EQ(call(c::notes_list, "notes_list", list_args).error(), "Forbidden");
  grant("ws-a", "u");
  auto listed = call(c::notes_list, "notes_list", list_args);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["icon"], nullptr);
  auto doc = call(c::notes_get_doc_state, "notes_get_doc_state", doc_args);
  ASSERT_TRUE(doc) << doc.error();
  // No document state was stored for n1, and the command answers an empty state instead of an
  // error.
  EXPECT_EQ(json_text(*doc), R"({"snapshotB64":"","lastCompactedUpdateId":0,"updates":[]})");
}

TEST_F(NotesCommands, a_note_of_another_workspace_answers_forbidden) {
  app.put_raw("notes_nodes", "secret",
              R"({"id":"secret","workspaceId":"ws-b","ownerId":"o","title":"T","kind":"k","tags":[],"isPinned":false,)"
              R"("position":"a","isArchived":false,"createdAt":"c","updatedAt":"u"})");
  app.put_raw("notes_doc_state", "secret", R"({"snapshotB64":"PRIVATE","lastCompactedUpdateId":1,"updates":[]})");
  app.sign_in("u");
  grant("ws-a", "u");  // access to ws-a only
  // The request names ws-a, where the user has access, but the note's own record says ws-b.
  // Checking only the workspace in the request would hand out the stored document.
  auto r = call(c::notes_get_doc_state, "notes_get_doc_state", {{"workspaceId", "ws-a"}, {"noteId", "secret"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Forbidden");
  // The refused call leaves one row in audit_log.
  EXPECT_EQ(kv_store_list(app.store(), "audit_log")->size(), 1u);
}

// Through the command: an unreadable node, an unreadable membership and an unreadable access-list
// record hide neither the workspace's notes nor the access the readable membership grants; a table
// that can't be read still fails.
TEST_F(NotesCommands, notes_list_passes_over_unreadable_rows_but_not_an_unreadable_table) {
  // This membership is the only record that can grant access. Row "b" is cut off in the middle,
  // and the access record lacks tasks, so both are passed over.
  app.put_raw("workspace_membership", "a", R"({"id":"m","workspaceId":"ws-a","userId":"u","role":"editor","isActive":true})");
  app.put_raw("workspace_membership", "b", R"({"id":"m","workspaceId":)");
  app.put_raw("workspace_acl", "ws-a:u", R"({"notes":"admin"})");
  // A node may be stored as a list of values in fixed order, as n1 and n3 are, or as an object
  // with names. n2 is an object without ownerId, so it is the one left out of the answer.
  app.put_raw("notes_nodes", "n1", R"(["n1","ws-a","o",null,"One",null,"page",[],false,"a",false,"c","u",null])");
  app.put_raw("notes_nodes", "n2", R"({"id":"n2","workspaceId":"ws-a","title":"Two"})");
  app.put_raw("notes_nodes", "n3", R"(["n3","ws-a","o",null,"Three",null,"page",[],false,"b",false,"c","u",null])");
  app.sign_in("u");
  testing::internal::CaptureStderr();
  auto listed = call(c::notes_list, "notes_list", {{"workspaceId", "ws-a"}});
  // Capturing ends before the first ASSERT, so output written to stderr after this point is no
  // longer held back if the test fails.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["id"], "n1");
  EXPECT_EQ((*listed)[1]["id"], "n3");
  // Each skipped row is logged with its table, key and reason. The columns are the lengths of the
  // stored texts: the cut-off membership is 24 characters long, the access record 17 and n2 46.
  EXPECT_EQ(log,
            "[notes] workspace_membership row \"b\" unreadable, skipped: EOF while parsing a value at line 1 column 24\n"
            "[notes] workspace_acl row \"ws-a:u\" unreadable, skipped: missing field `tasks` at line 1 column 17\n"
            "[notes] notes_nodes row \"n2\" unreadable, skipped: missing field `ownerId` at line 1 column 46\n");

  // A damaged row costs only that row, but a missing table must fail the command; an empty list
  // would look like a workspace without notes.
  app.drop_table("notes_nodes");
  auto failed = call(c::notes_list, "notes_list", {{"workspaceId", "ws-a"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "table 'notes_nodes' does not exist");
}

TEST_F(NotesCommands, local_store_works_without_a_session_and_keeps_canonical_json) {
  struct Case {
    const char* ns;
    const char* key;
    const char* value;
    const char* answer;
  };
  // Object names come back sorted at every depth while lists keep their order. Numbers keep their
  // kind: 1e2 stays a float and prints as 100.0, and the largest unsigned and smallest signed
  // 64-bit integers return without rounding.
  const Case cases[] = {
      {"ui", "obj", R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null}})", R"({"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1})"},
      {"ui", "float", "1e2", "100.0"},
      {"ui", "int", "7", "7"},
      {"ui", "big", "18446744073709551615", "18446744073709551615"},
      {"ui", "neg", "-9223372036854775808", "-9223372036854775808"},
      {"ui", "text", R"("tab\tquote\"é")", R"("tab\tquote\"é")"},
      {"", "", "true", "true"},
      {"ui", "null", "null", "null"},
  };
  for (const auto& k : cases) {
    auto set = call(c::local_store_set, "local_store_set", {{"namespace", k.ns}, {"key", k.key}, {"value", parse(k.value)}});
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(json_text(*set), "null");
    auto got = call(c::local_store_get, "local_store_get", {{"namespace", k.ns}, {"key", k.key}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(json_text(*got), k.answer) << k.value;
  }
  // The record key is joined unescaped: a:b + c and a + b:c are one record; "" + "" is ":".
  ASSERT_TRUE(call(c::local_store_set, "local_store_set", {{"namespace", "a:b"}, {"key", "c"}, {"value", 1}}));
  EXPECT_EQ(json_text(*call(c::local_store_get, "local_store_get", {{"namespace", "a"}, {"key", "b:c"}})), "1");
  // This record was written by the table row whose namespace and key are both empty.
  EXPECT_TRUE(*kv_store_read_json(app.store(), "notes_meta", ":"));

  // The second round removes a record that is already gone and must succeed just the same.
  for (int i = 0; i < 2; ++i) {
    auto removed = call(c::local_store_remove, "local_store_remove", {{"namespace", "a"}, {"key", "b:c"}});
    ASSERT_TRUE(removed);
    EXPECT_EQ(json_text(*removed), "null");
  }
  EXPECT_EQ(json_text(*call(c::local_store_get, "local_store_get", {{"namespace", "a:b"}, {"key", "c"}})), "null");
  // A key that was never set answers null, so a caller can't tell it from a stored null.
  EXPECT_EQ(json_text(*call(c::local_store_get, "local_store_get", {{"namespace", "never"}, {"key", "set"}})), "null");

  // Leaving value out is an error, although an explicit null is accepted, as the table above
  // shows.
  EXPECT_EQ(call(c::local_store_set, "local_store_set", {{"namespace", "ui"}, {"key", "k"}}).error(),
            "invalid args `value` for command `local_store_set`: command local_store_set missing required key value");
  EXPECT_EQ(call(c::local_store_get, "local_store_get", {{"namespace", 1}, {"key", "k"}}).error(),
            "invalid args `namespace` for command `local_store_get`: invalid type: integer `1`, expected a string");

  // A stored value that is not JSON answers the reader's message.
  app.put_raw("notes_meta", "ui:broken", "{\"a\":");
  EXPECT_EQ(call(c::local_store_get, "local_store_get", {{"namespace", "ui"}, {"key", "broken"}}).error(),
            "EOF while parsing a value at line 1 column 5");
}

// Every member name is kept (also one that begins with U+0001), and of a name written twice the
// last value wins: in a value the page sets and in a stored text.
TEST_F(NotesCommands, local_store_keeps_every_name_and_the_last_of_a_repeated_one) {
  // In the third case the rule applies at each level: the outer k ends as 2, z as the list, and y
  // inside that list as 2. List elements are not merged. In the first, the name U+0001 sorts
  // before U+0001 followed by x.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"\\u0001x\":1,\"b\":2,\"\\u0001\":3}", "{\"\\u0001\":3,\"\\u0001x\":1,\"b\":2}"},
      {R"({"b":1,"a":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {R"([{"k":1,"o":{"z":0,"z":[1,{"y":1,"y":2}]},"k":2}])", R"([{"k":2,"o":{"z":[1,{"y":2}]}}])"},
  };
  for (const auto& [value, answer] : cases) {
    SCOPED_TRACE(value);
    ASSERT_TRUE(call(c::local_store_set, "local_store_set", {{"namespace", "ui"}, {"key", "set"}, {"value", parse(value)}}));
    EXPECT_EQ(json_text(*call(c::local_store_get, "local_store_get", {{"namespace", "ui"}, {"key", "set"}})), answer);
    // Writing the text straight into the store bypasses the set command, so here the repeated
    // names have to be settled when the value is read.
    app.put_raw("notes_meta", "ui:stored", value);
    EXPECT_EQ(json_text(*call(c::local_store_get, "local_store_get", {{"namespace", "ui"}, {"key", "stored"}})), answer);
  }
}

TEST_F(NotesCommands, legacy_import_runs_once_without_a_session) {
  const Json payload = parse(R"({"notes":[["n1","ws","o",null,"T",null,"page",[],false,"a",false,"c","u",null]]})");
  auto first = call(c::migration_import_legacy, "migration_import_legacy", {{"payload", payload}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["imported"], true);
  EXPECT_EQ((*first)["notesCount"], 1);
  EXPECT_TRUE((*first)["checksums"]["notes"].get<std::string>().starts_with("1:"));
  // A repeated import is a success that does nothing: imported is false, the count is 0 and there
  // are no checksums, even though the payload still holds a note.
  auto second = call(c::migration_import_legacy, "migration_import_legacy", {{"payload", payload}});
  ASSERT_TRUE(second);
  EXPECT_EQ(json_text(*second), R"({"alreadyMigrated":true,"imported":false,"notesCount":0,"checksums":{}})");
  // The payload is read before the marker is looked at.
  EXPECT_EQ(call(c::migration_import_legacy, "migration_import_legacy", {{"payload", Json::array()}}).error(),
            "invalid args `payload` for command `migration_import_legacy`: invalid length 0, expected struct "
            "LegacyPayload with 1 element");
}

TEST_F(NotesCommands, the_import_marker_is_bare_time_text_and_any_stored_text_counts) {
  const Json payload = {{"notes", Json::array()}};
  // An import with no notes still writes the marker.
  ASSERT_TRUE(call(c::migration_import_legacy, "migration_import_legacy", {{"payload", payload}}));
  // Stored as the time itself, not as a JSON string: no JSON reader takes it.
  std::vector<std::string> unreadable;
  // The third argument collects the keys of rows that don't parse as JSON, so finding legacy_v1
  // there shows the time was stored without quotes.
  ASSERT_TRUE(kv_store_list(app.store(), "migration_markers", &unreadable));
  EXPECT_EQ(unreadable, std::vector<std::string>{"legacy_v1"});

  // Whether the row exists is what counts, not what it says: another time format, a quoted time
  // and a plain "x" all block a new import.
  for (const std::string marker : {"2024-05-01T10:00:00.5+00:00", "\"2024-05-01T10:00:00+00:00\"", "x", ""}) {
    SCOPED_TRACE(marker);
    app.put_raw("migration_markers", "legacy_v1", marker);
    auto again = call(c::migration_import_legacy, "migration_import_legacy", {{"payload", payload}});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["alreadyMigrated"], true);
  }
}

TEST_F(NotesCommands, overlapping_imports_import_once) {
  // Enough notes that the two calls overlap.
  Json notes = Json::array();
  for (int i = 0; i < 40; ++i) {
    notes.push_back(parse(R"(["n","ws","o",null,"T",null,"page",[],false,"a",false,"c","u",null])"));
    // The id is the first value of the list form, so the notes become n0 to n39 instead of forty
    // copies of one id.
    notes.back()[0] = "n" + std::to_string(i);
  }
  const Json payload = {{"notes", notes}};
  auto run = [&] { return call(c::migration_import_legacy, "migration_import_legacy", {{"payload", payload}}); };
  // The async policy puts each call on its own thread. With the default policy a call could be put
  // off until get(), and the two would then run one after the other.
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  // The values differ only if one call imported and the other did not, so this rules out both a
  // double import and none at all.
  EXPECT_NE((*ra)["imported"], (*rb)["imported"]);
}

}  // namespace
}  // namespace tevra
