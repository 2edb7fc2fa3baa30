/*
 * Checks who may use the notes of a workspace, and what a refusal leaves behind. Each test fills a
 * fresh in-test store with raw membership and access-list rows, signs a user in and calls
 * require_module_access, which answers the user id or an error text. The tests then look at three
 * results together: that answer, the number of audit_log rows, and in some cases the lines written
 * to stderr. Rows are stored as raw text so that array forms and broken records reach the gate's
 * own reading code.
 */
#include <gtest/gtest.h>

#include <regex>

#include "notes/access_gate.h"
#include "support/test_app.h"
#include "util/json_read.h"

namespace tevra {
namespace {

// One stored record: the table, its key, and the text exactly as it is put in the store.
struct Row {
  const char* table;
  const char* key;
  const char* text;
};

Json member(const char* ws, const char* user, const char* role, bool active) {
  Json m = Json::object();
  m["id"] = "m";
  m["workspaceId"] = ws;
  m["userId"] = user;
  m["role"] = role;
  m["isActive"] = active;
  return m;
}

// Counts rows of every event type, so an expected count holds only for an app that has seen no
// other audited action.
std::size_t audit_count(KvStore& store) { return kv_store_list(store, "audit_log")->size(); }

TEST(AccessGate, role_and_access_list_decide_the_view_level) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    const char* workspace;
    bool granted;
  };
  // A grant needs an active membership with a known role, or an access-list level that is enough
  // on its own. Roles, levels and ids compare by exact case, so "Owner", "View" and "WS" give
  // nothing. With two memberships for one user the lower key decides: "a" says guest and "b" says
  // admin, and the answer is a refusal, not the stronger role.
  const Case cases[] = {
      {"viewer_alone", {{"workspace_membership", "k1", R"({"id":"m","workspaceId":"ws","userId":"u","role":"viewer","isActive":true})"}}, "ws", true},
      {"inactive_owner", {{"workspace_membership", "k1", R"({"id":"m","workspaceId":"ws","userId":"u","role":"owner","isActive":false})"}}, "ws", false},
      {"removed_but_active_counts", {{"workspace_membership", "k1", R"(["m","ws","u","editor",true,"2026-01-01T00:00:00+00:00"])"}}, "ws", true},
      {"role_case_matters", {{"workspace_membership", "k1", R"({"id":"m","workspaceId":"ws","userId":"u","role":"Owner","isActive":true})"}}, "ws", false},
      {"acl_alone_grants", {{"workspace_acl", "ws:u", R"({"notes":"edit","tasks":"none"})"}}, "ws", true},
      {"acl_cannot_lower_role",
       {{"workspace_membership", "k1", R"({"id":"m","workspaceId":"ws","userId":"u","role":"viewer","isActive":true})"},
        {"workspace_acl", "ws:u", R"({"notes":"none","tasks":"none"})"}}, "ws", true},
      {"acl_level_case_matters", {{"workspace_acl", "ws:u", R"(["View","admin"])"}}, "ws", false},
      {"lower_key_decides",
       {{"workspace_membership", "a", R"({"id":"m","workspaceId":"ws","userId":"u","role":"guest","isActive":true})"},
        {"workspace_membership", "b", R"({"id":"m","workspaceId":"ws","userId":"u","role":"admin","isActive":true})"}}, "ws", false},
      {"other_workspace_or_user",
       {{"workspace_membership", "a", R"({"id":"m","workspaceId":"WS","userId":"u","role":"admin","isActive":true})"},
        {"workspace_membership", "b", R"({"id":"m","workspaceId":"ws","userId":"U","role":"admin","isActive":true})"},
        {"workspace_acl", "ws:U", R"({"notes":"admin","tasks":"admin"})"}}, "ws", false},
      {"empty_workspace_id", {{"workspace_acl", ":u", R"({"notes":"view","tasks":"none"})"}}, "", true},
  };
  for (const auto& c : cases) {
    // A new app for each case keeps rows and audit entries of earlier cases out of the counts
    // below.
    test::TestApp app;
    app.sign_in("u");
    for (const auto& row : c.rows) app.put_raw(row.table, row.key, row.text);
    auto r = require_module_access(app.state(), c.workspace, "list");
    if (c.granted) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, "u");
      // Access that is granted leaves no audit row; only a refusal adds one, and exactly one.
      EXPECT_EQ(audit_count(app.store()), 0u) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), "Forbidden") << c.name;
      EXPECT_EQ(audit_count(app.store()), 1u) << c.name;
    }
  }
}

TEST(AccessGate, refusal_is_audited_with_sorted_compact_record) {
  test::TestApp app;
  app.sign_in("user-7");
  ASSERT_FALSE(require_module_access(app.state(), "ws-9", "get_doc_state"));
  auto rows = kv_store_list(app.store(), "audit_log");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& [key, value] = rows->front();
  // The key holds numbers that differ from run to run, so only its shape is pinned: two groups of
  // digits and the event type.
  EXPECT_TRUE(std::regex_match(key, std::regex(R"([0-9]+:[0-9]+:acl_forbidden)"))) << key;
  const std::string text = json_text(value);
  // Keys must come in alphabetical order at both levels and without spaces. The time is matched by
  // shape alone, but its offset must be +00:00.
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"createdAt":"[0-9T:.-]+\+00:00","eventType":"acl_forbidden","payload":\{"action":"get_doc_state",)"
                       R"("module":"notes","userId":"user-7","workspaceId":"ws-9"\}\})")))
      << text;
}

// The user's access-list record can only raise what the membership grants: one that does not
// read is skipped with one line, the membership decides, and notes_list answers the notes.
TEST(AccessGate, an_unreadable_access_list_record_is_skipped_with_one_line) {
  struct Case {
    const char* text;
    const char* cause;
  };
  // A syntax error points at the offending character: in "not json" the second letter already
  // rules out null. A missing field or wrong type is reported at the end of the value instead,
  // column 16 for the 16 characters of the second text.
  const Case cases[] = {
      {"not json", "expected ident at line 1 column 2"},
      {R"({"notes":"edit"})", "missing field `tasks` at line 1 column 16"},
      {R"({"notes":7,"tasks":"none"})", "invalid type: integer `7`, expected a string at line 1 column 26"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The same broken record is tried with and without a membership, to show that it neither takes
    // away the viewer's access nor grants any by itself.
    for (const bool member : {true, false}) {
      SCOPED_TRACE(member ? "a viewer" : "no membership");
      test::TestApp app;
      if (member)
        app.put_raw("workspace_membership", "k",
                    R"({"id":"m","workspaceId":"ws","userId":"u","role":"viewer","isActive":true})");
      app.put_raw("workspace_acl", "ws:u", c.text);
      app.sign_in("u");
      // Capturing starts right before the call and ends right after it, so the log holds only what
      // the gate wrote. The exact comparison below also rules out a second line.
      testing::internal::CaptureStderr();
      auto r = require_module_access(app.state(), "ws", "list");
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(log, std::string("[notes] workspace_acl row \"ws:u\" unreadable, skipped: ") + c.cause + "\n");
      if (member) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, "u");
        EXPECT_EQ(audit_count(app.store()), 0u);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Forbidden");
        EXPECT_EQ(audit_count(app.store()), 1u);
      }
    }
  }
}

// A membership record that does not read, of any workspace, grants nothing and hides no other.
TEST(AccessGate, an_unreadable_membership_is_skipped_with_one_line) {
  struct Case {
    const char* text;
    const char* cause;
  };
  // The third record names user "v" as owner but lacks isActive. It is there for the second half
  // of the test, where "v" signs in and must still be refused.
  const Case cases[] = {
      {"not json", "expected ident at line 1 column 2"},
      {R"(["m","ws","u","owner"])", "invalid length 4, expected struct WorkspaceMember with 6 elements at line 1 column 22"},
      {R"({"id":"m","workspaceId":"ws","userId":"v","role":"owner"})", "missing field `isActive` at line 1 column 57"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::TestApp app;
    app.put_raw("workspace_membership", "a", R"({"id":"m","workspaceId":"ws","userId":"u","role":"viewer","isActive":true})");
    // The key "b-bad" sorts after the good row "a", yet its log line is expected: the table is
    // read on even when an earlier row already grants access.
    app.put_raw("workspace_membership", "b-bad", c.text);
    app.sign_in("u");
    testing::internal::CaptureStderr();
    auto granted = require_module_access(app.state(), "ws", "list");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(granted) << granted.error();
    EXPECT_EQ(log, std::string("[notes] workspace_membership row \"b-bad\" unreadable, skipped: ") + c.cause + "\n");
    // Whoever the unreadable record might have named gets nothing from it.
    app.sign_in("v");
    // Same store, different user. The single audit row expected below belongs to this refusal,
    // since the first call was granted.
    auto refused = require_module_access(app.state(), "ws", "list");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Forbidden");
    EXPECT_EQ(audit_count(app.store()), 1u);
  }
}

TEST(AccessGate, no_session_reads_and_writes_nothing) {
  test::TestApp app;
  app.put_raw("workspace_membership", "zz", "broken");  // would fail the check if it were read
  // Without a session the answer is "Not authenticated" rather than "Forbidden", and no refusal is
  // audited, as there is no user to name in the record.
  auto r = require_module_access(app.state(), "ws", "list");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not authenticated");
  EXPECT_EQ(audit_count(app.store()), 0u);
}

}  // namespace
}  // namespace tevra
