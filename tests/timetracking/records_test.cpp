/*
 * Pins down the stored JSON form of the time-tracking records and how listing and writing treat
 * the store. The round-trip cases feed a text through a record's reader and writer and compare the
 * exact output or the exact error. The listing tests then plant unreadable values or remove a
 * table behind the store's back, to separate damage that is skipped from damage that fails the
 * call. The last test races two writers on a single entry.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_app.h"
#include "timetracking/listing.h"
#include "timetracking/records.h"
#include "util/json_read.h"

namespace tevra {
namespace {

// Reads `text` as the record and writes it back: the text, or the reader's message.
using RoundTrip = std::function<Result<std::string>(const Json&)>;

// Hides the record type behind one function type, so a single case table can cover five kinds of
// record. The lambda copies both functions because it outlives this call.
template <class Reader, class Writer>
RoundTrip round_trip(Reader reader, Writer writer) {
  return [=](const Json& v) -> Result<std::string> {
    auto r = reader(v);
    if (!r) return fail(r.error());
    return json_text(writer(*r));
  };
}

const RoundTrip kEntry = round_trip(read_time_entry, time_entry_json);
// Confidence is single precision. The float nearest to 0.1 is about 0.10000000149 as a double, yet
// it must be written back as 0.1; the integer 3 is accepted and comes back as 3.0; 1e39 lies above
// the largest float, about 3.4e38, and is refused.
const RoundTrip kRule = round_trip(read_category_rule, category_rule_json);
const RoundTrip kCategory = round_trip(read_time_category, time_category_json);
const RoundTrip kProject = round_trip(read_time_project, time_project_json);
// The target minutes are a 32-bit integer: 2147483647 is the largest that fits, and one more is
// refused as an invalid value, while 1.5 is refused as an invalid type.
const RoundTrip kFocus = round_trip(read_focus_session, focus_session_json);

struct Case {
  // Becomes part of the test's name, so it must be unique and hold just letters, digits and
  // underscores.
  const char* name;
  const RoundTrip* record;
  const char* input;
  const char* expected;  // the written text, or the error message
  bool ok;
};

class RecordCase : public ::testing::TestWithParam<Case> {};

TEST_P(RecordCase, reads_and_writes_record_forms) {
  const auto& c = GetParam();
  auto json = parse_json(c.input);
  // Each input must be valid JSON, so that an expected error comes from the record's reader and
  // not from the parser.
  ASSERT_TRUE(json) << json.error();
  auto out = (*c.record)(*json);
  if (c.ok) {
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, c.expected);
  } else {
    ASSERT_FALSE(out) << *out;
    EXPECT_EQ(out.error(), c.expected);
  }
}

// The entry cases also fix which complaint wins. A null or repeated `id` is reported although
// later required fields are missing too, and the 18-element array fails by its length although its
// first element, a number, is no string. An optional field may be absent and is written as null,
// but `description` must be present, even if empty. The array form of a rule assigns its 11 values
// by position, and an unfamiliar match type such as "mystery" is kept as it is.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordCase,
    ::testing::Values(
        Case{"entry_optionals_absent_written_null_extra_keys_dropped", &kEntry,
             R"({"extra":[1,{"a":2}],"id":"e1","workspaceId":"w","ownerId":"u","startTime":"s","endTime":"t",)"
             R"("durationSecs":-5,"isManual":true,"isMeeting":false,"description":"","createdAt":"c","updatedAt":"u2"})",
             R"({"id":"e1","workspaceId":"w","ownerId":"u","startTime":"s","endTime":"t","durationSecs":-5,)"
             R"("appName":null,"windowTitle":null,"url":null,"categoryId":null,"projectId":null,"isManual":true,)"
             R"("isMeeting":false,"description":"","createdAt":"c","updatedAt":"u2","deletedAt":null})",
             true},
        Case{"entry_without_description_unreadable", &kEntry,
             R"({"id":"e1","workspaceId":"w","ownerId":"u","startTime":"s","endTime":"t","durationSecs":1,)"
             R"("isManual":true,"isMeeting":false,"createdAt":"c","updatedAt":"u"})",
             "missing field `description`", false},
        Case{"entry_duration_with_fraction_refused", &kEntry,
             R"({"id":"e1","workspaceId":"w","ownerId":"u","startTime":"s","endTime":"t","durationSecs":3.0,)"
             R"("isManual":true,"isMeeting":false,"description":"","createdAt":"c","updatedAt":"u"})",
             "invalid type: floating point `3.0`, expected i64", false},
        Case{"entry_null_in_required_field", &kEntry,
             R"({"id":null,"workspaceId":"w"})", "invalid type: null, expected a string", false},
        Case{"entry_duplicate_field", &kEntry,
             R"({"id":"a","id":"b","workspaceId":"w"})", "duplicate field `id`", false},
        Case{"entry_short_array", &kEntry, R"(["e1","w","u"])",
             "invalid length 3, expected struct TimeEntry with 17 elements", false},
        Case{"entry_long_array", &kEntry, R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18])",
             "invalid length 18, expected fewer elements in array", false},
        Case{"entry_wrong_kind", &kEntry, R"("text")", "invalid type: string \"text\", expected struct TimeEntry",
             false},
        Case{"rule_array_form_and_float_from_integer", &kRule,
             R"(["r1","w","u","c1","mystery","Code",false,3,"c","u",null])",
             R"({"id":"r1","workspaceId":"w","ownerId":"u","categoryId":"c1","matchType":"mystery",)"
             R"("matchValue":"Code","isAiGenerated":false,"confidence":3.0,"createdAt":"c","updatedAt":"u","deletedAt":null})",
             true},
        Case{"rule_single_precision_written_shortest", &kRule,
             R"({"id":"r","workspaceId":"w","ownerId":"u","categoryId":"c","matchType":"app","matchValue":"",)"
             R"("isAiGenerated":true,"confidence":0.1,"createdAt":"c","updatedAt":"u"})",
             R"({"id":"r","workspaceId":"w","ownerId":"u","categoryId":"c","matchType":"app","matchValue":"",)"
             R"("isAiGenerated":true,"confidence":0.1,"createdAt":"c","updatedAt":"u","deletedAt":null})",
             true},
        Case{"rule_confidence_beyond_float_refused", &kRule,
             R"({"id":"r","workspaceId":"w","ownerId":"u","categoryId":"c","matchType":"app","matchValue":"",)"
             R"("isAiGenerated":true,"confidence":1e39,"createdAt":"c","updatedAt":"u"})",
             "invalid value: floating point `1e+39`, expected f32", false},
        Case{"category_score_from_integer", &kCategory,
             R"({"id":"c","workspaceId":"w","ownerId":"u","name":"Dev","color":"#fff","icon":"i",)"
             R"("productivityScore":2,"position":"a0","createdAt":"c","updatedAt":"u","deletedAt":"d"})",
             R"({"id":"c","workspaceId":"w","ownerId":"u","name":"Dev","color":"#fff","icon":"i",)"
             R"("productivityScore":2.0,"position":"a0","createdAt":"c","updatedAt":"u","deletedAt":"d"})",
             true},
        Case{"project_budget_null_and_integer", &kProject,
             R"({"id":"p","workspaceId":"w","ownerId":"u","name":"P","color":"c","clientName":"",)"
             R"("budgetHours":12,"createdAt":"c","updatedAt":"u"})",
             R"({"id":"p","workspaceId":"w","ownerId":"u","name":"P","color":"c","clientName":"",)"
             R"("budgetHours":12.0,"linkedTaskProjectId":null,"createdAt":"c","updatedAt":"u","deletedAt":null})",
             true},
        Case{"focus_target_at_i32_max", &kFocus,
             R"({"id":"f","workspaceId":"w","ownerId":"u","startTime":"s","targetMinutes":2147483647,)"
             R"("label":"","isActive":true,"createdAt":"c","updatedAt":"u"})",
             R"({"id":"f","workspaceId":"w","ownerId":"u","startTime":"s","endTime":null,"targetMinutes":2147483647,)"
             R"("categoryId":null,"label":"","isActive":true,"createdAt":"c","updatedAt":"u","deletedAt":null})",
             true},
        Case{"focus_target_beyond_i32", &kFocus,
             R"({"id":"f","workspaceId":"w","ownerId":"u","startTime":"s","targetMinutes":2147483648,)"
             R"("label":"","isActive":true,"createdAt":"c","updatedAt":"u"})",
             "invalid value: integer `2147483648`, expected i32", false},
        Case{"focus_target_with_fraction", &kFocus,
             R"({"id":"f","workspaceId":"w","ownerId":"u","startTime":"s","targetMinutes":1.5,)"
             R"("label":"","isActive":true,"createdAt":"c","updatedAt":"u"})",
             "invalid type: floating point `1.5`, expected i32", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimeEntryWriter, escapes_control_characters_and_keeps_unicode) {
  TimeEntry e;
  e.id = "x";
  e.window_title = std::string("a\"b\\c\x01\x1f\t/é");
  auto text = serialize_time_entry(e);
  EXPECT_NE(text.find(R"("windowTitle":"a\"b\\c\u0001\u001f\t/é")"), std::string::npos) << text;
}

// The three ways a stored value fails to read, for a record whose good form is `good`.
struct BadValue {
  std::string text;
  // The reader's message with its position, as it must appear at the end of the log line.
  std::string cause;
};
// The columns follow from the lengths of the texts: `{"id":` breaks off after 6 characters, the
// quoted string is 9 characters plus 2 quotes, so 11, and a missing field is noticed at the
// closing brace, which is the last character of the one-line text.
std::vector<BadValue> bad_values(const Json& good, const char* record) {
  Json missing = good;
  missing.erase("ownerId");
  const std::string missing_text = json_text(missing);
  return {
      {R"({"id":)", "EOF while parsing a value at line 1 column 6"},
      {R"("just text")", std::string("invalid type: string \"just text\", expected struct ") + record +
                             " at line 1 column 11"},
      {missing_text, "missing field `ownerId` at line 1 column " + std::to_string(missing_text.size())},
  };
}

// One value of any table that does not read is passed over with one line naming its table, its id
// and the cause; every workspace still lists its own records.
TEST(TimeTrackingListing, an_unreadable_value_is_skipped_with_one_line_naming_it) {
  // One row per table. `record` is the type name that appears in the reader's message, and `good`
  // leaves the id and workspace empty for the loop below to fill in.
  struct Table {
    const char* name;
    const char* key;  // in the answer
    const char* record;
    const char* good;
  };
  const Table tables[] = {
      {"tt_entries", "entries", "TimeEntry",
       R"({"id":"","workspaceId":"","ownerId":"u","startTime":"s","endTime":"t","durationSecs":1,)"
       R"("isManual":false,"isMeeting":false,"description":"","createdAt":"c","updatedAt":"u"})"},
      {"tt_categories", "categories", "TimeCategory",
       R"({"id":"","workspaceId":"","ownerId":"u","name":"n","color":"#fff","icon":"i","productivityScore":1,)"
       R"("position":"p","createdAt":"c","updatedAt":"u"})"},
      {"tt_rules", "rules", "CategoryRule",
       R"({"id":"","workspaceId":"","ownerId":"u","categoryId":"c","matchType":"app","matchValue":"x",)"
       R"("isAiGenerated":false,"confidence":1,"createdAt":"c","updatedAt":"u"})"},
      {"tt_projects", "projects", "TimeProject",
       R"({"id":"","workspaceId":"","ownerId":"u","name":"n","color":"#000","clientName":"","createdAt":"c",)"
       R"("updatedAt":"u"})"},
      {"tt_focus", "focusSessions", "FocusSession",
       R"({"id":"","workspaceId":"","ownerId":"u","startTime":"s","targetMinutes":25,"label":"l",)"
       R"("isActive":false,"createdAt":"c","updatedAt":"u"})"},
  };
  for (const auto& t : tables) {
    Json good = *parse_json(t.good);
    // The bad values are built once, before the loop body changes `good`, so the one without
    // `ownerId` still has an empty id and workspace.
    for (const auto& bad : bad_values(good, t.record)) {
      SCOPED_TRACE(std::string(t.name) + ": " + bad.text);
      // A fresh store for each bad value keeps the log to a single line.
      test::TestApp app;
      for (const auto& [id, ws] : {std::pair{"a1", "ws-a"}, std::pair{"z1", "ws-b"}}) {
        good["id"] = id;
        good["workspaceId"] = ws;
        app.put_raw(t.name, id, json_text(good));
      }
      app.put_raw(t.name, "m-bad", bad.text);  // between the two in key order
      // Both workspaces must report the bad row: a value that can't be read can't be assigned to
      // one of them and filtered out.
      for (const auto& [ws, id] : {std::pair{"ws-a", "a1"}, std::pair{"ws-b", "z1"}}) {
        testing::internal::CaptureStderr();
        auto r = load_time_tracking_lists(app.store(), ws);
        // The capture ends before the first assertion, since a failing ASSERT returns at once and
        // would leave stderr redirected.
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << r.error();
        const Json listed = time_tracking_snapshot_json(*r);
        // One record means that neither the bad row nor the other workspace's row got in; it also
        // makes the [0] below valid.
        ASSERT_EQ(listed[t.key].size(), 1u);
        EXPECT_EQ(listed[t.key][0]["id"], id);
        EXPECT_EQ(log, "[tt] " + std::string(t.name) + " row \"m-bad\" unreadable, skipped: " + bad.cause + "\n");
      }
    }
  }
}

// A table that can't be read at all still fails the listing: an empty answer would pass for a
// workspace without records.
TEST(TimeTrackingListing, a_table_that_cant_be_read_fails_the_listing) {
  test::TestApp app;
  // The other tables stay readable, so this shows that a single lost table is enough to fail the
  // whole listing. The error names the table without the `kv_` prefix it has in SQL.
  app.drop_table("tt_focus");
  auto r = load_time_tracking_lists(app.store(), "any-workspace");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "table 'tt_focus' does not exist");
}

}  // namespace
}  // namespace tevra

namespace tevra {
namespace {

// A delete mark racing an upsert of the same entry must never bring back the content the upsert replaced.
TEST(TimeEntryWrites, delete_mark_never_undoes_a_concurrent_upsert) {
  // One store serves all the rounds, so from the second round on both threads meet the entry left
  // by the round before.
  test::TestApp app;
  TimeEntry e;
  e.id = "e";
  e.workspace_id = "w";
  // The threads interleave differently from run to run, so the race is tried 100 times.
  for (int i = 0; i < 100; ++i) {
    e.description = "v" + std::to_string(i);
    // Both threads are joined before `e` changes again, which makes capturing it by reference
    // sound.
    std::thread writer([&] { ASSERT_TRUE(put_time_entry(app.store(), e)); });
    // In the first round the mark may come before the entry exists, and it must succeed then too.
    std::thread marker([&] { ASSERT_TRUE(mark_time_entry_deleted(app.store(), "e", "2026-01-01T00:00:00+00:00")); });
    writer.join();
    marker.join();
    auto stored = kv_store_read_json(app.store(), "tt_entries", "e");
    ASSERT_TRUE(stored && *stored);
    // The loss would show like this: the marker reads "v4", the writer stores "v5", then the
    // marker writes "v4" back with its mark. The delete mark itself isn't checked, because either
    // thread may finish last.
    ASSERT_EQ((**stored)["description"], e.description) << "round " << i;
  }
}

}  // namespace
}  // namespace tevra
