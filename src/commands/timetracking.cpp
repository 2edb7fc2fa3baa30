/*
 * Steers the activity tracker and reads and writes the stored time-tracking records. Commands on
 * stored records take the app state, read their arguments and require a session before they use
 * the key-value store. Record kinds share one upsert template, and plain deletions share
 * remove_row; time entries differ, with a put and a delete function of their own. The start, stop,
 * status and active-window commands go through tracker_for, so they all reach the same tracker.
 */
#include "commands/timetracking.h"

#include "ipc/states.h"
#include "shared/app_state.h"
#include "timetracking/listing.h"
#include "timetracking/records.h"
#include "timetracking/tracker.h"
#include "util/time.h"

namespace tevra::commands {

namespace {

using Body = boost::asio::awaitable<Result<Json>>;

// Upserts: read the record, require a session, stamp updatedAt, store it under its id, answer it.
template <class T, class Reader, class Writer>
Body upsert(ipc::Invocation inv, std::string_view arg, std::string_view table, Reader reader, Writer writer) {
  // arg and table are views held across suspension, so callers must pass text that outlives the
  // coroutine; the string literals used below do.
  auto state = CO_TRY(inv.state<AppState>("state"));
  auto record = CO_TRY(inv.record<T>(arg, reader));
  CO_TRY(require_session(*state));
  // Replaces whatever updatedAt the page sent. The stamp must come before the JSON is built, so
  // that the stored row and the answer carry the same time.
  record.updated_at = rfc3339_now();
  Json json = writer(record);
  // Decided at compile time for each record type. Time entries go through put_time_entry and make
  // no use of table; the other kinds are written as the JSON built above.
  if constexpr (std::is_same_v<T, TimeEntry>) {
    CO_TRY(put_time_entry(*state->kv_store, record));
  } else {
    CO_TRY(kv_store_write_json(*state->kv_store, table, record.id, json));
  }
  co_return json;
}

// Removes the row itself, leaving no mark behind. The id is read before the session check, so a
// bad argument is reported first.
Body remove_row(ipc::Invocation inv, std::string_view arg, std::string_view table) {
  auto state = CO_TRY(inv.state<AppState>("state"));
  auto id = CO_TRY(inv.text(arg));
  CO_TRY(require_session(*state));
  CO_TRY(kv_store_remove_key(*state->kv_store, table, id));
  co_return Json(nullptr);
}

}  // namespace

// The reference outlives the local handle t, so it relies on the states keeping their Tracker for
// as long as the caller uses it.
Tracker& tracker_for(AppHandle& app) {
  if (auto t = app.states().get<Tracker>()) return *t;
  return process_tracker();
}

Body tt_start_tracking(ipc::Invocation inv) {
  auto state = CO_TRY(inv.state<AppState>("state"));
  auto workspace_id = CO_TRY(inv.text("workspaceId"));
  // Starting is the one tracker call here whose failure is passed on to the page.
  CO_TRY(tracker_for(inv.app()).start(inv.app().runtime(), *state, std::move(workspace_id)));
  co_return Json(nullptr);
}

Body tt_stop_tracking(ipc::Invocation inv) {
  // No outcome is checked, so the command answers null whether or not tracking was running.
  tracker_for(inv.app()).stop();
  co_return Json(nullptr);
}

Body tt_get_tracking_status(ipc::Invocation inv) {
  co_return tracking_status_json(tracker_for(inv.app()).is_tracking());
}

Body tt_get_active_window(ipc::Invocation inv) {
  co_return active_window_json(tracker_for(inv.app()).active_window());
}

Body tt_list(ipc::Invocation inv) {
  auto state = CO_TRY(inv.state<AppState>("state"));
  auto workspace_id = CO_TRY(inv.text("workspaceId"));
  CO_TRY(require_session(*state));
  auto snapshot = CO_TRY(load_time_tracking_lists(*state->kv_store, workspace_id));
  co_return time_tracking_snapshot_json(snapshot);
}

Body tt_upsert_entry(ipc::Invocation inv) {
  // This function is no coroutine itself: it moves the invocation into upsert and returns that
  // awaitable, so nothing is read or stored until the caller awaits it.
  return upsert<TimeEntry>(std::move(inv), "entry", "tt_entries", read_time_entry, time_entry_json);
}
Body tt_upsert_category(ipc::Invocation inv) {
  return upsert<TimeCategory>(std::move(inv), "category", "tt_categories", read_time_category, time_category_json);
}
Body tt_upsert_project(ipc::Invocation inv) {
  return upsert<TimeProject>(std::move(inv), "project", "tt_projects", read_time_project, time_project_json);
}
Body tt_upsert_rule(ipc::Invocation inv) {
  return upsert<CategoryRule>(std::move(inv), "rule", "tt_rules", read_category_rule, category_rule_json);
}
Body tt_upsert_focus_session(ipc::Invocation inv) {
  return upsert<FocusSession>(std::move(inv), "session", "tt_focus", read_focus_session, focus_session_json);
}

// An entry is marked as deleted with the current time and not removed through remove_row, so its
// key is not taken out here.
Body tt_delete_entry(ipc::Invocation inv) {
  auto state = CO_TRY(inv.state<AppState>("state"));
  auto id = CO_TRY(inv.text("entryId"));
  CO_TRY(require_session(*state));
  CO_TRY(mark_time_entry_deleted(*state->kv_store, id, rfc3339_now()));
  co_return Json(nullptr);
}

Body tt_delete_category(ipc::Invocation inv) { return remove_row(std::move(inv), "categoryId", "tt_categories"); }
Body tt_delete_project(ipc::Invocation inv) { return remove_row(std::move(inv), "projectId", "tt_projects"); }
Body tt_delete_rule(ipc::Invocation inv) { return remove_row(std::move(inv), "ruleId", "tt_rules"); }

}  // namespace tevra::commands
