/*
 * Covers taking over data kept in an older JSON form: reading single tasks, buckets, tags, links
 * and whole payloads, and importing a payload into the store. The first tests run text through a
 * reader and mostly back through a writer, comparing the normalised text or the exact error. The
 * import tests put rows in the store, call import_legacy and check the returned counts and
 * checksums against fixed digests. An import marks the store, so a second call on the same store
 * does nothing; each import test therefore starts with a new app.
 */
#include <gtest/gtest.h>

#include "notes/legacy_import.h"
#include "notes/legacy_payload.h"
#include "notes/legacy_tasks.h"
#include "support/test_app.h"
#include "util/json_read.h"

namespace tevra {
namespace {

// The eight fields a task can't do without, with neither braces nor a trailing comma so that
// task_object can extend them.
constexpr const char* kRequired =
    R"("id":"t","workspaceId":"w","ownerId":"o","bucketId":"b","title":"T","position":"p","createdAt":"c","updatedAt":"u")";

// Extra fields go after the required ones. Passing a required field again produces a duplicate
// key, which the "title" case relies on.
std::string task_object(const std::string& extra) {
  return "{" + std::string(kRequired) + (extra.empty() ? "" : "," + extra) + "}";
}

// Parses, reads and writes one task, handing back the error of the first step that fails. A
// success is always a list of one, so the text is wrapped in square brackets.
Result<std::string> task_round_trip(const std::string& text) {
  auto json = parse_json(text);
  if (!json) return fail(json.error());
  auto t = read_task(*json);
  if (!t) return fail(t.error());
  return write_task_list({*t});
}

TEST(LegacyTask, reading_defaults_and_errors) {
  struct Case {
    std::string input;
    std::string expected;  // a substring of the written text, or the exact error
    bool ok;
  };
  // The array form lists the values in field order. This one lacks the last, deletedAt. The next
  // two are built from it by cutting the closing bracket and adding an element: 21 is exact, 22 is
  // one too many.
  const std::string array20 = R"(["t","w","o","b",null,"T","",null,null,null,null,null,null,"todo",null,null,0,"p","c","u"])";
  const std::string array21 = array20.substr(0, array20.size() - 1) + R"(,"d"])";
  const std::string array22 = array21.substr(0, array21.size() - 1) + R"(,1])";
  // Leaving a field out and writing null are different things: without description the text is "",
  // but a null there is an error. For short arrays the reported length is the zero-based place of
  // the first element that can't be left out: with four values parentId at 4 may be absent, title
  // at 5 may not, hence "invalid length 5". Dates are plain text, so "tomorrow" passes, and
  // 9223372036854775808 is one above the largest i64.
  const Case cases[] = {
      {task_object(""),
       R"([{"id":"t","workspaceId":"w","ownerId":"o","bucketId":"b","parentId":null,"title":"T","description":"",)"
       R"("dueDate":null,"scheduledAt":null,"durationMinutes":null,"recurrence":null,"energyLevel":null,"priority":null,)"
       R"("status":"todo","committedFor":null,"commitOrder":null,"rescheduleCount":0,"position":"p","createdAt":"c",)"
       R"("updatedAt":"u","deletedAt":null}])",
       true},
      {task_object(R"("description":null)"), "invalid type: null, expected a string", false},
      {task_object(R"("status":null)"), "expected value", false},
      {task_object(R"("status":"Done")"), "unknown variant `Done`, expected one of `todo`, `in_progress`, `done`, `archived`", false},
      {task_object(R"("priority":"urgent")"), "unknown variant `urgent`, expected one of `low`, `medium`, `high`", false},
      {task_object(R"("status":{"done":null},"energyLevel":null)"), R"("energyLevel":null,"priority":null,"status":"done")", true},
      {R"({"id":"t","workspace_id":"w","title":"T"})", "missing field `workspaceId`", false},
      {R"({"title":"x","id":"t"})", "missing field `workspaceId`", false},
      {task_object(R"("title":"T")"), "duplicate field `title`", false},
      {task_object(R"("recurrence":{})"), "missing field `rrule`", false},
      {task_object(R"("recurrence":{"rrule":"FREQ=DAILY","x":[1]})"),
       R"("recurrence":{"rrule":"FREQ=DAILY","dtstart":null,"nextOccurrence":null})", true},
      {task_object(R"("rescheduleCount":2.0)"), "invalid type: floating point `2.0`, expected i64", false},
      {task_object(R"("durationMinutes":-5,"dueDate":"tomorrow")"), R"("dueDate":"tomorrow","scheduledAt":null,"durationMinutes":-5)", true},
      {task_object(R"("commitOrder":9223372036854775808)"), "invalid value: integer `9223372036854775808`, expected i64", false},
      {R"({"id":"t","workspaceId":"w","ownerId":"o","bucketId":"b","title":"T","position":3,"createdAt":"c","updatedAt":"u"})",
       "invalid type: integer `3`, expected a string", false},
      {array21, R"("deletedAt":"d"})", true},
      {array20, "invalid length 20, expected struct Task with 21 elements", false},
      {array22, "trailing characters", false},
      {R"(["t","w","o","b"])", "invalid length 5, expected struct Task with 21 elements", false},
      {"true", "invalid type: boolean `true`, expected struct Task", false},
  };
  for (const auto& c : cases) {
    auto r = task_round_trip(c.input);
    if (c.ok) {
      ASSERT_TRUE(r) << c.input << ": " << r.error();
      // Successful cases look for a fragment of the written text, so a row can show just the
      // fields it is about; errors have to match in full.
      EXPECT_NE(r->find(c.expected), std::string::npos) << *r;
    } else {
      ASSERT_FALSE(r) << c.input << ": " << *r;
      EXPECT_EQ(r.error(), c.expected) << c.input;
    }
  }
}

TEST(LegacyTask, equivalent_forms_write_the_same_text) {
  // This form spells out default values and adds an unknown field. The next one leaves the
  // defaults out, reverses the key order and adds white space. Both must give the same text, or
  // their digests would differ.
  const std::string a = task_object(R"("status":"todo","description":"","parentId":null,"tags":[1,2])");
  const std::string b = R"({ "updatedAt":"u","createdAt":"c","position":"p","title":"T","bucketId":"b",)"
                        "\n" R"("ownerId":"o","workspaceId":"w","id":"t" })";
  EXPECT_EQ(*task_round_trip(a), *task_round_trip(b));
  const std::string once = *task_round_trip(a);
  // Cutting the outer brackets turns the list of one back into a task object. Reading that and
  // writing it again must change nothing.
  EXPECT_EQ(*task_round_trip(once.substr(1, once.size() - 2)), once);
  EXPECT_EQ(write_task_list({}), "[]");
}

TEST(LegacyRecords, buckets_tags_links_and_payload_forms) {
  struct Case {
    // A common signature lets one table drive four different readers; each lambda below reduces
    // its result to a string that can be compared.
    std::function<Result<std::string>(const Json&)> read;
    const char* input;
    const char* expected;
    bool ok;
  };
  // TRY leaves the lambda with the reader's error, so the return type is written out to hold both
  // that and the text.
  auto bucket = [](const Json& v) -> Result<std::string> { return write_bucket_list({TRY(read_bucket(v))}); };
  auto tag = [](const Json& v) -> Result<std::string> { return write_tag_list({TRY(read_tag(v))}); };
  auto link = [](const Json& v) -> Result<std::string> { return TRY(read_tag_link(v)).id; };
  // A payload is reduced to its number of notes, enough to tell an accepted one from a refused
  // one.
  auto payload = [](const Json& v) -> Result<std::string> {
    return std::to_string(TRY(read_legacy_payload(v)).notes.size());
  };
  // In a payload only notes counts: tasks may hold anything and is passed over, though notes may
  // not be missing. As an array the payload has one element, the list of notes, so [[]] means no
  // notes while [] is too short. One bad note fails the whole payload: in the last row the first
  // note is complete, but the second lacks workspaceId.
  const Case cases[] = {
      {bucket, R"({"id":"b","workspaceId":"w","ownerId":"o","name":"n","position":"p","createdAt":"c","updatedAt":"u"})",
       R"([{"id":"b","workspaceId":"w","ownerId":"o","name":"n","isSystem":false,"group":null,"position":"p","createdAt":"c","updatedAt":"u","deletedAt":null}])",
       true},
      {bucket, R"({"id":"b","workspaceId":"w","ownerId":"o","name":"n","position":1,"createdAt":"c","updatedAt":"u"})",
       "invalid type: integer `1`, expected a string", false},
      {bucket, R"({"id":"b","workspaceId":"w","ownerId":"o","name":"n","isSystem":null,"position":"p","createdAt":"c","updatedAt":"u"})",
       "invalid type: null, expected a boolean", false},
      {bucket, R"(["b","w","o","n"])", "invalid length 6, expected struct Bucket with 10 elements", false},
      {tag, R"(["g","w","o","n"])", "invalid length 4, expected struct Tag with 8 elements", false},
      {tag, R"("g")", "invalid type: string \"g\", expected struct Tag", false},
      {link, R"({"id":"l","workspaceId":"w","tagId":"g","entityType":"task","entityId":"t"})", "missing field `createdAt`", false},
      {payload, R"({"notes":[],"tasks":{"anything":[1]}})", "0", true},
      {payload, R"([[]])", "0", true},
      {payload, R"([])", "invalid length 0, expected struct LegacyPayload with 1 element", false},
      {payload, R"([[],[]])", "invalid length 2, expected fewer elements in array", false},
      {payload, R"({"tasks":[]})", "missing field `notes`", false},
      {payload, "null", "invalid type: null, expected struct LegacyPayload", false},
      {payload, R"({"notes":[["n","w","o",null,"t",null,"k",[],false,"p",false,"c","u",null],{"id":"n2"}]})",
       "missing field `workspaceId`", false},
  };
  for (const auto& c : cases) {
    // Inputs in this table must be valid JSON, as the parse result is used unchecked; only the
    // readers are meant to fail here.
    auto r = c.read(*parse_json(c.input));
    if (c.ok) {
      ASSERT_TRUE(r) << c.input << ": " << r.error();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), c.expected) << c.input;
    }
  }
}

TEST(LegacyDigest, siphash13_with_the_closing_byte) {
  // This digest of an empty list returns in the import tests wherever a table has nothing to
  // count.
  EXPECT_EQ(legacy_digest("[]"), "7904dd65836c8ff4");
  // Reference values from an independent SipHash-1-3 (zero key) over the text and 0xFF.
  EXPECT_EQ(legacy_digest("The quick brown fox jumps over the lazy dog"), "8dd2037fb281e249");
}

TEST(LegacyImport, empty_payload_marks_the_store_once) {
  test::TestApp app;
  // Even an import without notes marks the store, which the second call shows by answering
  // alreadyMigrated with empty checksums. In the first answer the notes checksum is a count and
  // one digest, the tasks checksum a count and three digests.
  auto first = import_legacy(app.store(), LegacyPayload{});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(json_text(*first),
            R"({"alreadyMigrated":false,"imported":true,"notesCount":0,"checksums":{"notes":"0:7904dd65836c8ff4",)"
            R"("tasks":"0:7904dd65836c8ff4:7904dd65836c8ff4:7904dd65836c8ff4"}})");
  auto again = import_legacy(app.store(), LegacyPayload{});
  ASSERT_TRUE(again);
  EXPECT_EQ(json_text(*again), R"({"alreadyMigrated":true,"imported":false,"notesCount":0,"checksums":{}})");
}

TEST(LegacyImport, checksums_cover_the_first_notes_workspace_as_stored) {
  test::TestApp app;
  // This note is in the store before the import and shares the workspace of the payload's first
  // note, so it has to be counted along with it.
  app.put_raw("notes_nodes", "a0",
              R"({"id":"a0","workspaceId":"ws-a","ownerId":"o","title":"Old","kind":"page","tags":[],"isPinned":false,)"
              R"("position":"a","isArchived":false,"createdAt":"c","updatedAt":"u"})");
  app.put_raw("buckets", "b1",
              R"({"id":"b1","workspaceId":"ws-a","ownerId":"o","name":"Inbox","position":"a","createdAt":"c","updatedAt":"u"})");
  // A bucket of the other workspace, there to show that it stays out of the count.
  app.put_raw("buckets", "b2",
              R"({"id":"b2","workspaceId":"ws-b","ownerId":"o","name":"Other","position":"a","createdAt":"c","updatedAt":"u"})");
  app.put_raw("tasks", "t1",
              R"({"title":"Ship","id":"t1","workspaceId":"ws-a","ownerId":"o","bucketId":"b1","position":"p","createdAt":"c",)"
              R"("updatedAt":"u","priority":"high","recurrence":{"rrule":"FREQ=DAILY"},"tagIds":["x"]})");
  app.put_raw("tags", "g1", R"(["g1","ws-a","o","urgent",null,"c","u",null])");
  app.put_raw("tag_links", "l1",
              R"({"id":"l1","workspaceId":"ws-a","tagId":"g1","entityType":"task","entityId":"t1","createdAt":"c"})");

  // The first note fixes the workspace for the checksums, "ws-a". The second comes as an array and
  // belongs to "ws-b". Escaped quotes and an emoji check that such text reaches the digest
  // unharmed, and the odd tasks entry must be ignored.
  auto payload = read_legacy_payload(*parse_json(
      R"({"notes":[{"id":"n1","workspaceId":"ws-a","ownerId":"o","parentId":"a0","title":"New \"quoted\"","icon":"📝",)"
      R"("kind":"page","tags":["x"],"isPinned":true,"position":"b","isArchived":false,"createdAt":"c","updatedAt":"u"},)"
      R"(["n2","ws-b","o",null,"B",null,"page",[],false,"a",false,"c","u",null]],"tasks":[{"ignored":true}]})"));
  ASSERT_TRUE(payload) << payload.error();
  auto r = import_legacy(app.store(), *payload);
  ASSERT_TRUE(r) << r.error();
  // notesCount is the number of notes in the payload, n1 and n2. The checksum below also starts
  // with 2, but for other notes: a0 and n1, those of "ws-a" now in the store.
  EXPECT_EQ((*r)["notesCount"], 2);
  EXPECT_EQ((*r)["checksums"]["notes"], "2:ee32a5a874459def");
  // The 4 matches b1, t1, g1 and l1, the stored records of "ws-a"; b2 is left out. The first
  // digest has 15 hex digits, not 16: leading zeros are not written.
  EXPECT_EQ((*r)["checksums"]["tasks"], "4:7e3260902e986a1:5e00208077a69605:a93f5724a0c10c7e");
  auto stored = kv_store_read_json(app.store(), "notes_nodes", "n2");
  // The outer check is for a read that worked, the inner one for a row that exists. The note
  // arrived as an array but is stored as an object with every field written out, although its
  // workspace is not the one in the checksums.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(json_text(**stored),
            R"({"id":"n2","workspaceId":"ws-b","ownerId":"o","parentId":null,"title":"B","icon":null,"kind":"page",)"
            R"("tags":[],"isPinned":false,"position":"a","isArchived":false,"createdAt":"c","updatedAt":"u","deletedAt":null})");
}

// A stored record that does not read is left out of the counts and digests with one line naming it,
// instead of failing an import whose notes and marker are already written.
TEST(LegacyImport, an_unreadable_stored_record_is_left_out_of_the_checksums) {
  struct Case {
    const char* table;
    const char* text;
    const char* cause;
  };
  // One broken record for each of the five tables the checksums draw on, covering a wrong length,
  // a wrong type, text that ends too early and a missing field.
  const Case cases[] = {
      {"notes_nodes", "[1]", "invalid length 1, expected struct NoteMeta with 14 elements at line 1 column 3"},
      {"buckets", R"("text")", "invalid type: string \"text\", expected struct Bucket at line 1 column 6"},
      {"tasks", "{", "EOF while parsing an object at line 1 column 1"},
      {"tags", R"({"id":"g","workspaceId":"default-workspace"})", "missing field `ownerId` at line 1 column 44"},
      {"tag_links", R"(["l","default-workspace","g","task","t"])",
       "invalid length 5, expected struct TagLink with 6 elements at line 1 column 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    test::TestApp app;
    app.put_raw(c.table, "bad", c.text);
    testing::internal::CaptureStderr();
    auto r = import_legacy(app.store(), LegacyPayload{});
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    // The result must equal that of an empty store: the broken row adds neither to a count nor to
    // a digest.
    EXPECT_EQ(json_text((*r)["checksums"]),
              R"({"notes":"0:7904dd65836c8ff4","tasks":"0:7904dd65836c8ff4:7904dd65836c8ff4:7904dd65836c8ff4"})");
    // An exact match, so the row is reported once and no other table logs anything.
    EXPECT_EQ(log, std::string("[notes] ") + c.table + " row \"bad\" unreadable, skipped: " + c.cause + "\n");
  }
}

}  // namespace
}  // namespace tevra
