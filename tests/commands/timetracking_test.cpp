/*
 * Exercises the time tracking commands end to end: each test calls handlers through TestApp and
 * then looks at the answer, at the raw stored rows or at the Tracker. The fixture puts a Tracker
 * with a fixed foreground window into the app's states, so no real desktop is consulted. Tests
 * that expect success sign in first, since most commands refuse to work without a session. Broken
 * rows are planted with put_raw, past the upsert commands that would reject them, to show how
 * listing and deleting cope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "commands/timetracking.h"
#include "support/test_app.h"
#include "timetracking/records.h"
#include "timetracking/tracker.h"
#include "util/json_read.h"
#include "util/time.h"

namespace tevra {
namespace {

using namespace std::chrono_literals;
namespace c = commands;

// Gives the same window on every call, which makes the exact text of the tt_get_active_window
// answer predictable.
class FixedWindow : public ForegroundWindowSource {
 public:
  std::optional<ForegroundSample> sample() override { return ForegroundSample{"Editor", "notes.txt", 4242}; }
};

// Dereferences the result unchecked, so the text passed in must be valid JSON.
Json parse(const char* text) { return *parse_json(text); }

// A valid record with odd contents: it ends an hour before it starts, createdAt and updatedAt are
// no times, and there is a field the record type does not know. Upserting it shows that values are
// stored as sent and not checked for sense. It has no deletedAt, so upserting it again also clears
// an earlier deletion mark.
const char* kEntry =
    R"({"id":"e1","workspaceId":"ws-other","ownerId":"someone-else","startTime":"2026-01-01T09:00:00+00:00",)"
    R"("endTime":"2026-01-01T08:00:00+00:00","durationSecs":60,"appName":"Editor","isManual":true,"isMeeting":false,)"
    R"("description":"d","createdAt":"not a time","updatedAt":"old","unknown":{"x":1}})";

class TimeTrackingCommands : public ::testing::Test {
 protected:
  TimeTrackingCommands() {
    // The Tracker is registered before any command runs, because the handlers and tracker_for look
    // it up in the app's states.
    app.states().manage<Tracker>(
        std::make_shared<Tracker>(TrackerEnvironment{std::make_shared<FixedWindow>(), [] { return rfc3339_now(); }, 1h}));
  }
  // The destructor body runs before the member app is destroyed, so the tracker is stopped while
  // the app still exists. Most tests never start it, so stop() has to accept an idle tracker.
  ~TimeTrackingCommands() override { c::tracker_for(app).stop(); }

  Result<Json> call(const test::TestApp::Body& body, const std::string& name, Json args = Json::object()) {
    return app.call(body, name, std::move(args));
  }
  std::string stored(const std::string& table, const std::string& key) {
    auto v = kv_store_read_json(app.store(), table, key);
    return v && *v ? json_text(**v) : std::string("<none>");
  }

  test::TestApp app;
};

// Nobody signs in here. The arguments in the table are well formed, so the first call for each
// command can fail for want of a session alone, while the second, with no arguments, must fail on
// the argument instead. Together they fix the order of the two checks.
TEST_F(TimeTrackingCommands, session_is_required_after_arguments_are_read) {
  struct Case {
    test::TestApp::Body body;
    const char* name;
    Json args;
  };
  const Json entry = parse(kEntry);
  // Records may also be sent as arrays, with the fields in declaration order and null for an
  // absent optional one. The upserts below use this short form wherever the field names do not
  // matter.
  const Json rule = parse(R"(["r","w","u","c","app","x",false,1,"c","u",null])");
  const Json category = parse(R"(["c","w","u","n","#fff","i",1,"p","c","u",null])");
  const Json project = parse(R"(["p","w","u","n","#fff","",null,null,"c","u",null])");
  const Json session = parse(R"(["f","w","u","s",null,25,null,"l",true,"c","u",null])");
  const Case cases[] = {
      {c::tt_start_tracking, "tt_start_tracking", {{"workspaceId", "w"}}},
      {c::tt_list, "tt_list", {{"workspaceId", "w"}}},
      {c::tt_upsert_entry, "tt_upsert_entry", {{"entry", entry}}},
      {c::tt_upsert_rule, "tt_upsert_rule", {{"rule", rule}}},
      {c::tt_upsert_category, "tt_upsert_category", {{"category", category}}},
      {c::tt_upsert_project, "tt_upsert_project", {{"project", project}}},
      {c::tt_upsert_focus_session, "tt_upsert_focus_session", {{"session", session}}},
      {c::tt_delete_entry, "tt_delete_entry", {{"entryId", "e1"}}},
      {c::tt_delete_rule, "tt_delete_rule", {{"ruleId", "r"}}},
      {c::tt_delete_category, "tt_delete_category", {{"categoryId", "c"}}},
      {c::tt_delete_project, "tt_delete_project", {{"projectId", "p"}}},
  };
  for (const auto& k : cases) {
    auto r = call(k.body, k.name, k.args);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error(), "Not authenticated") << k.name;
    // A missing argument is refused before the session is looked at.
    auto missing = call(k.body, k.name, Json::object());
    ASSERT_FALSE(missing);
    // Every case has exactly one argument, so the first key is the one reported missing. For
    // tt_delete_rule the text is "invalid args `ruleId` for command `tt_delete_rule`: command
    // tt_delete_rule missing required key ruleId".
    const std::string key = k.args.begin().key();
    EXPECT_EQ(missing.error(), "invalid args `" + key + "` for command `" + k.name + "`: command " + k.name +
                                   " missing required key " + key);
  }
  // The refused calls must leave no trace: no row written and no tracking begun.
  EXPECT_EQ(stored("tt_entries", "e1"), "<none>");
  EXPECT_FALSE(c::tracker_for(app).is_tracking());

  // These three need no session.
  EXPECT_EQ(json_text(*call(c::tt_stop_tracking, "tt_stop_tracking")), "null");
  EXPECT_EQ(json_text(*call(c::tt_get_tracking_status, "tt_get_tracking_status")), R"({"isTracking":false})");
  EXPECT_EQ(json_text(*call(c::tt_get_active_window, "tt_get_active_window")),
            R"({"appName":"Editor","windowTitle":"notes.txt","processId":4242})");
}

TEST_F(TimeTrackingCommands, upsert_stamps_updated_at_and_stores_what_it_answers) {
  app.sign_in("me");
  // Taken before the call, as a lower bound for the updatedAt the command is going to stamp.
  const std::int64_t before = now_ms();
  auto r = call(c::tt_upsert_entry, "tt_upsert_entry", {{"entry", parse(kEntry)}});
  ASSERT_TRUE(r) << r.error();
  const std::string answer = json_text(*r);
  // Fields the record type does not know are dropped, not carried through to the answer or the
  // store.
  EXPECT_EQ(answer.find("unknown"), std::string::npos);
  const auto updated = (*r)["updatedAt"].get<std::string>();
  ASSERT_TRUE(updated.ends_with("+00:00")) << updated;
  // The sent value "old" is no time, so a stamp that parses must come from the command. One
  // millisecond of slack allows for rounding between the clock reading and the formatted text.
  EXPECT_GE(*parse_rfc3339_ms(updated), before - 1);
  // The expected text starts from the record that was sent, takes over the two known differences
  // and goes through the same reader and serializer. Field order and explicit nulls then match,
  // and the answer can be compared as plain text.
  Json expected = parse(kEntry);
  expected.erase("unknown");
  expected["updatedAt"] = updated;
  auto entry = read_time_entry(expected);
  ASSERT_TRUE(entry);
  EXPECT_EQ(answer, serialize_time_entry(*entry));  // other fields exactly as sent
  EXPECT_EQ(stored("tt_entries", "e1"), answer);

  // A second upsert replaces the record whole: the appName it leaves out becomes null.
  Json second = parse(kEntry);
  second.erase("appName");
  ASSERT_TRUE(call(c::tt_upsert_entry, "tt_upsert_entry", {{"entry", second}}));
  EXPECT_NE(stored("tt_entries", "e1").find(R"("appName":null)"), std::string::npos);

  // A record without updatedAt is refused although it would be replaced.
  Json no_updated = parse(kEntry);
  no_updated.erase("updatedAt");
  auto refused = call(c::tt_upsert_entry, "tt_upsert_entry", {{"entry", no_updated}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid args `entry` for command `tt_upsert_entry`: missing field `updatedAt`");
}

TEST_F(TimeTrackingCommands, delete_entry_marks_and_keeps_it) {
  app.sign_in("me");
  ASSERT_TRUE(call(c::tt_upsert_entry, "tt_upsert_entry", {{"entry", parse(kEntry)}}));
  // Deleting an id that does not exist succeeds with null and must not create a marked row for it.
  EXPECT_EQ(json_text(*call(c::tt_delete_entry, "tt_delete_entry", {{"entryId", "absent"}})), "null");
  EXPECT_EQ(stored("tt_entries", "absent"), "<none>");
  // The second round deletes an entry that is already marked. It succeeds too, and deletedAt and
  // updatedAt must again carry one and the same stamp.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(call(c::tt_delete_entry, "tt_delete_entry", {{"entryId", "e1"}}));
    auto e = read_time_entry(*parse_json(stored("tt_entries", "e1")));
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->deleted_at);
    EXPECT_EQ(*e->deleted_at, e->updated_at);
    EXPECT_EQ(e->app_name, "Editor");
  }
  // A marked entry stays in the listing, so whoever reads it has to look at deletedAt to leave it
  // out.
  auto listed = call(c::tt_list, "tt_list", {{"workspaceId", "ws-other"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["entries"].size(), 1u);
}

// One time entry that does not read hides none of the others, in any workspace, and the delete by
// its id takes its row out without reading it (it can't be marked).
TEST_F(TimeTrackingCommands, an_unreadable_entry_is_skipped_and_deleted_by_id) {
  app.sign_in("me");
  Json missing = parse(kEntry);
  missing.erase("description");
  // Three ways to be unreadable: text that is not JSON, an array that stops after two fields, and
  // an object without the required description.
  const std::string bad_values[] = {"{not json", R"(["e1","ws-other"])", json_text(missing)};
  for (const auto& bad : bad_values) {
    SCOPED_TRACE(bad);
    // The good ids a and z sort on either side of the bad row m. A listing that gave up at the bad
    // row would lose z, and one that failed outright would lose both.
    for (const auto& [id, ws] : {std::pair{"a", "ws-a"}, std::pair{"z", "ws-other"}}) {
      Json e = parse(kEntry);
      e["id"] = id;
      e["workspaceId"] = ws;
      // From the second round on this also replaces the a that the previous round marked, so the
      // check for deletedAt below proves a fresh deletion each time.
      ASSERT_TRUE(call(c::tt_upsert_entry, "tt_upsert_entry", {{"entry", e}}));
    }
    // The row key is m, although the object lacking a description still says its id is e1. Both
    // the log line and the delete go by the row key.
    app.put_raw("tt_entries", "m", bad);
    for (const auto& [ws, id] : {std::pair{"ws-a", "a"}, std::pair{"ws-other", "z"}}) {
      // Standard error is captured around the listing alone, and the capture ends before any
      // assertion can leave the test. The bad row is logged for both workspaces, even where its
      // own text names ws-other.
      testing::internal::CaptureStderr();
      auto listed = call(c::tt_list, "tt_list", {{"workspaceId", ws}});
      const std::string log = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(listed) << listed.error();
      ASSERT_EQ((*listed)["entries"].size(), 1u);
      EXPECT_EQ((*listed)["entries"][0]["id"], id);
      EXPECT_TRUE(log.starts_with("[tt] tt_entries row \"m\" unreadable, skipped: ")) << log;
      // One bad row gives one line per listing, even when the cause quotes part of the stored
      // text.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    }
    EXPECT_EQ(json_text(*call(c::tt_delete_entry, "tt_delete_entry", {{"entryId", "m"}})), "null");
    EXPECT_EQ(stored("tt_entries", "m"), "<none>");
    // The readable ones are still marked, never removed.
    ASSERT_TRUE(call(c::tt_delete_entry, "tt_delete_entry", {{"entryId", "a"}}));
    EXPECT_NE(stored("tt_entries", "a").find(R"("deletedAt":")"), std::string::npos);
    // With the bad row gone the listing must be silent. The entry marked just before is readable
    // and gives no warning.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(call(c::tt_list, "tt_list", {{"workspaceId", "ws-a"}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// Rules, categories and projects that do not read are skipped alike and go by their own deletes.
TEST_F(TimeTrackingCommands, unreadable_rules_categories_and_projects_are_skipped_and_removed) {
  app.sign_in("me");
  // One row of this table ties together what differs between the three record kinds: the upsert
  // and its argument, the delete and its argument, the store table, and the key that holds the
  // records in the listing.
  struct Case {
    test::TestApp::Body upsert;
    const char* upsert_name;
    const char* arg;
    const char* record;
    test::TestApp::Body remove;
    const char* remove_name;
    const char* id_arg;
    const char* table;
    const char* key;
  };
  const Case cases[] = {
      {c::tt_upsert_rule, "tt_upsert_rule", "rule", R"(["r","w","u","c","app","x",false,1,"c","u",null])",
       c::tt_delete_rule, "tt_delete_rule", "ruleId", "tt_rules", "rules"},
      {c::tt_upsert_category, "tt_upsert_category", "category", R"(["c","w","u","n","#fff","i",1,"p","c","u",null])",
       c::tt_delete_category, "tt_delete_category", "categoryId", "tt_categories", "categories"},
      {c::tt_upsert_project, "tt_upsert_project", "project", R"(["p","w","u","n","#fff","",null,null,"c","u",null])",
       c::tt_delete_project, "tt_delete_project", "projectId", "tt_projects", "projects"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(call(k.upsert, k.upsert_name, {{k.arg, parse(k.record)}}));
    // The record is sent as an array but stored as an object, so it is read back to get a form
    // whose workspaceId can be erased by name. Element 0 of the array is the id and thus the row
    // key.
    Json missing = *parse_json(stored(k.table, parse(k.record)[0].get<std::string>()));
    missing.erase("workspaceId");
    // Besides text that does not parse, the values include a workspaceId of the wrong type and an
    // object without one. Such rows can't be assigned to a workspace, yet listing w still reports
    // them.
    const std::string bad_values[] = {"", R"({"id":"bad","workspaceId":7})", json_text(missing)};
    for (const auto& bad : bad_values) {
      SCOPED_TRACE(std::string(k.table) + ": " + bad);
      app.put_raw(k.table, "bad", bad);
      testing::internal::CaptureStderr();
      auto listed = call(c::tt_list, "tt_list", {{"workspaceId", "w"}});
      const std::string log = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(listed) << listed.error();
      // The one record left is the good one from the upsert. It stays in place for all three bad
      // values, as each of those is written under the key bad and removed again.
      EXPECT_EQ((*listed)[k.key].size(), 1u);
      EXPECT_TRUE(log.starts_with("[tt] " + std::string(k.table) + " row \"bad\" unreadable, skipped: ")) << log;
      EXPECT_EQ(json_text(*call(k.remove, k.remove_name, {{k.id_arg, "bad"}})), "null");
      EXPECT_EQ(stored(k.table, "bad"), "<none>");
    }
  }
}

// A store that can't be read still fails: the listing never answers an empty snapshot for it, and
// the delete never answers null for an entry it could not look at.
TEST_F(TimeTrackingCommands, a_table_that_cant_be_read_fails_list_and_delete) {
  app.sign_in("me");
  ASSERT_TRUE(call(c::tt_upsert_entry, "tt_upsert_entry", {{"entry", parse(kEntry)}}));
  // Takes away the table itself rather than a row, so the store's own error must come through
  // unchanged instead of being treated like a row to skip.
  app.drop_table("tt_entries");
  auto listed = call(c::tt_list, "tt_list", {{"workspaceId", "ws-other"}});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "table 'tt_entries' does not exist");
  auto deleted = call(c::tt_delete_entry, "tt_delete_entry", {{"entryId", "e1"}});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "table 'tt_entries' does not exist");
}

// Rules, categories and projects are really removed, unlike entries, which are marked. The rule
// points at the category cat, which makes a cascade or a cleared reference visible in the listing
// afterwards.
TEST_F(TimeTrackingCommands, removals_take_out_one_row_without_cascade) {
  app.sign_in("me");
  const Json rule = parse(R"(["r1","w","u","cat","app","x",false,0.5,"c","u",null])");
  const Json category = parse(R"(["cat","w","u","Dev","#fff","i",1,"p","c","u",null])");
  const Json project = parse(R"(["","w","u","P","#000","",7.5,null,"c","u",null])");
  ASSERT_TRUE(call(c::tt_upsert_rule, "tt_upsert_rule", {{"rule", rule}}));
  ASSERT_TRUE(call(c::tt_upsert_category, "tt_upsert_category", {{"category", category}}));
  ASSERT_TRUE(call(c::tt_upsert_project, "tt_upsert_project", {{"project", project}}));
  EXPECT_NE(stored("tt_projects", ""), "<none>");  // the empty id is a key like any other

  // The second round deletes rows that are already gone and must answer null just the same.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(json_text(*call(c::tt_delete_category, "tt_delete_category", {{"categoryId", "cat"}})), "null");
    EXPECT_EQ(json_text(*call(c::tt_delete_project, "tt_delete_project", {{"projectId", ""}})), "null");
  }
  EXPECT_EQ(stored("tt_categories", "cat"), "<none>");
  EXPECT_EQ(stored("tt_projects", ""), "<none>");
  auto listed = call(c::tt_list, "tt_list", {{"workspaceId", "w"}});
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["rules"].size(), 1u);
  EXPECT_EQ((*listed)["rules"][0]["categoryId"], "cat");  // the rule still names the removed category
  // 0.5 has an exact single precision form, so it survives the round trip and can be compared with
  // ==. A value like 0.1 would come back slightly changed.
  EXPECT_EQ((*listed)["rules"][0]["confidence"], 0.5);
  ASSERT_TRUE(call(c::tt_delete_rule, "tt_delete_rule", {{"ruleId", "r1"}}));
  EXPECT_EQ(stored("tt_rules", "r1"), "<none>");
}

// The eighth field of a rule is its confidence, read as a single precision number. 1e39 is an
// ordinary double but lies above the largest finite single value of about 3.4e38, so it is refused
// while the arguments are read.
TEST_F(TimeTrackingCommands, a_float_beyond_single_precision_is_refused_not_stored) {
  app.sign_in("me");
  // Stored as is, it would be written as null and make every listing of the table fail.
  auto r = call(c::tt_upsert_rule, "tt_upsert_rule",
                {{"rule", parse(R"(["r","w","u","c","app","x",false,1e39,"c","u",null])")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `rule` for command `tt_upsert_rule`: invalid value: floating point `1e+39`, expected f32");
  EXPECT_EQ(stored("tt_rules", "r"), "<none>");
  // The listing succeeding shows that the refused rule left nothing behind that could spoil the
  // table.
  EXPECT_TRUE(call(c::tt_list, "tt_list", {{"workspaceId", "w"}}));
}

TEST_F(TimeTrackingCommands, listing_keeps_one_workspace_in_key_order) {
  app.sign_in("me");
  // Inserted in the reverse of the expected order, so a listing in insertion order would fail.
  // Keys compare by byte: "1" is 0x31, "B" is 0x42 and "b" is 0x62. A comparison that ignored case
  // could not tell the last two apart.
  for (const char* id : {"b", "B", "1"}) {
    Json s = parse(R"({"id":"","workspaceId":"w","ownerId":"u","startTime":"s","targetMinutes":-3,)"
                   R"("label":"","isActive":true,"createdAt":"c","updatedAt":"u"})");
    s["id"] = id;
    ASSERT_TRUE(call(c::tt_upsert_focus_session, "tt_upsert_focus_session", {{"session", s}}));
  }
  // Workspace W differs from w in case alone, and its session must stay out of the listing.
  Json other = parse(R"(["x","W","u","s",null,25,null,"l",true,"c","u",null])");
  ASSERT_TRUE(call(c::tt_upsert_focus_session, "tt_upsert_focus_session", {{"session", other}}));
  auto listed = call(c::tt_list, "tt_list", {{"workspaceId", "w"}});
  ASSERT_TRUE(listed) << listed.error();
  const auto& sessions = (*listed)["focusSessions"];
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0]["id"], "1");
  EXPECT_EQ(sessions[1]["id"], "B");
  EXPECT_EQ(sessions[2]["id"], "b");
  // A negative target is stored and listed unchanged, as no range is enforced on it.
  EXPECT_EQ(sessions[0]["targetMinutes"], -3);
}

TEST_F(TimeTrackingCommands, start_and_stop_steer_the_tracker) {
  app.sign_in("me");
  EXPECT_EQ(json_text(*call(c::tt_start_tracking, "tt_start_tracking", {{"workspaceId", "w"}})), "null");
  // The status must already be true when the start command has answered, with no waiting in
  // between.
  EXPECT_EQ(json_text(*call(c::tt_get_tracking_status, "tt_get_tracking_status")), R"({"isTracking":true})");
  EXPECT_EQ(json_text(*call(c::tt_stop_tracking, "tt_stop_tracking")), "null");
  EXPECT_EQ(json_text(*call(c::tt_get_tracking_status, "tt_get_tracking_status")), R"({"isTracking":false})");
  // Stopping changes the status at once, but work begun earlier may still be finishing. The wait
  // gives it up to five seconds and fails the test if the tracker does not come to rest.
  EXPECT_TRUE(c::tracker_for(app).wait_idle(5s));
}

}  // namespace
}  // namespace tevra
