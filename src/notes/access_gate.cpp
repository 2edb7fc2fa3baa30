/*
 * Decides whether the signed-in user may view a workspace's notes and records each refusal.
 * require_module_access takes the user from the session, asks can_view_notes, and on a negative
 * answer writes the audit record before it returns the error. The level comes from the membership
 * role and may be raised by an access-list entry.
 */
#include "notes/access_gate.h"

#include <random>

#include "notes/stored_json.h"
#include "shared/app_state.h"
#include "util/json_read.h"
#include "util/time.h"

namespace tevra {

namespace {

struct WorkspaceMember {
  std::string workspace_id;
  std::string user_id;
  std::string role;
  bool is_active = false;
};

// id and removedAt are read but not kept, so a failure in either still rejects the record. Only
// isActive decides whether the membership counts.
Result<WorkspaceMember> read_member(const Json& v) {
  if (v.is_array() && v.size() < 6) {
    return fail("invalid length " + std::to_string(v.size()) + ", expected struct WorkspaceMember with 6 elements");
  }
  auto r = TRY(FieldReader::open(v, "WorkspaceMember", 6));
  WorkspaceMember m;
  (void)TRY(r.text("id"));
  m.workspace_id = TRY(r.text("workspaceId"));
  m.user_id = TRY(r.text("userId"));
  m.role = TRY(r.text("role"));
  m.is_active = TRY(r.boolean("isActive"));
  (void)TRY(r.opt_text("removedAt"));
  return m;
}

Result<std::string> read_notes_level(const Json& v) {
  auto r = TRY(FieldReader::open(v, "ModulePermissions", 2));
  auto notes = TRY(r.text("notes"));
  (void)TRY(r.text("tasks"));
  return notes;
}

// The match is exact, so "Owner" gives 0. These numbers are compared with those of
// parse_access_level, so both scales must stay in step.
int role_level(std::string_view role) {
  if (role == "owner" || role == "admin") return 3;
  if (role == "editor") return 2;
  if (role == "viewer") return 1;
  return 0;
}

// Keeps apart the audit keys of refusals within the same millisecond. One generator per thread
// needs no lock.
std::uint32_t audit_random() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<std::uint32_t>(rng()) ^ (static_cast<std::uint32_t>(rng()) << 16);
}

}  // namespace

Result<bool> can_view_notes(KvStore& store, std::string_view ws, std::string_view user) {
  auto members = TRY(read_stored_records<WorkspaceMember>(store, "notes", "workspace_membership", read_member));
  int level = 0;
  for (const auto& m : members) {
    // The first active match decides, even if a later duplicate has a higher role; inactive ones
    // are passed over.
    if (m.workspace_id == ws && m.user_id == user && m.is_active) {
      level = role_level(m.role);
      break;
    }
  }
  std::string acl_key(ws);
  acl_key += ':';
  acl_key += user;
  // An access-list record can only raise the level: one that does not read is skipped like an
  // unreadable membership, and the membership's level stands. A store failure still fails the check.
  const auto text = TRY(kv_store_read_text(store, "workspace_acl", acl_key));
  if (!text) return level >= 1;
  auto notes = read_stored_text<std::string>(*text, read_notes_level);
  // Taking the maximum means a viewer (1) stays at 1 if the entry says less, while a user without
  // an active membership (0) can gain access through the entry alone.
  if (notes) level = std::max(level, static_cast<int>(parse_access_level(*notes)));
  else log_skipped_row("notes", "workspace_acl", acl_key, notes.error());
  return level >= 1;
}

void record_notes_refusal(KvStore& store, std::string_view ws, std::string_view user, std::string_view action) {
  const std::string key = std::to_string(now_ms()) + ":" + std::to_string(audit_random()) + ":acl_forbidden";
  Json payload = Json::object();
  payload["action"] = action;
  payload["module"] = "notes";
  payload["userId"] = user;
  payload["workspaceId"] = ws;
  Json record = Json::object();
  record["createdAt"] = rfc3339_now();
  record["eventType"] = "acl_forbidden";
  record["payload"] = std::move(payload);
  (void)kv_store_write_json(store, "audit_log", key, record);
}

Result<std::string> require_module_access(AppState& state, std::string_view ws, std::string_view action) {
  auto session = TRY(require_session(state));
  std::string user = std::move(session.user.id);
  // A store failure leaves here as its own error, so the audit log receives only real refusals.
  if (TRY(can_view_notes(*state.kv_store, ws, user))) return user;
  record_notes_refusal(*state.kv_store, ws, user, action);
  return fail("Forbidden");
}

}  // namespace tevra
