/*
 * Declares the commands that steer the tracker and those that list, store and delete time-tracking
 * records. Stored records come back with their new updatedAt as the answer to an upsert, while a
 * deletion answers null.
 */
#pragma once
// Command bodies of the time-tracking family.
#include <boost/asio/awaitable.hpp>

#include "ipc/invocation.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {
// A forward declaration is enough because tracker_for only returns a reference; code that calls
// methods on it must include timetracking/tracker.h itself.
class Tracker;
}

namespace tevra::commands {

// The tracker the commands steer: a `Tracker` managed in the application's states, else the process's.
[[nodiscard]] Tracker& tracker_for(AppHandle& app);

// The invocation is taken by value in these commands, as a reference could dangle once the
// coroutine has been suspended.
boost::asio::awaitable<Result<Json>> tt_start_tracking(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_stop_tracking(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_get_tracking_status(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_get_active_window(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_list(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_upsert_entry(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_delete_entry(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_upsert_category(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_delete_category(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_upsert_project(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_delete_project(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_upsert_rule(ipc::Invocation inv);
boost::asio::awaitable<Result<Json>> tt_delete_rule(ipc::Invocation inv);
// Focus sessions can be stored and listed changes aside, this family declares no deletion for
// them.
boost::asio::awaitable<Result<Json>> tt_upsert_focus_session(ipc::Invocation inv);

}  // namespace tevra::commands
