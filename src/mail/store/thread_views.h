#pragma once
// The denormalized list rows of a conversation: one `thread_views` row per
// mailbox that holds a visible message of the thread, with thread-wide values.
#include <set>
#include <string>
#include <string_view>

#include "mail/flags.h"
#include "mail/store/error.h"

namespace tevra {

// Recomputes the thread's rows on a connection the caller has locked (the
// writer), normally inside the caller's transaction; opens none of its own.
// A thread without visible messages loses its rows and its `threads` row.
[[nodiscard]] StoreResult<void> rebuild_thread_views(sqlite::Connection& conn, std::string_view thread_id);
// The same for many threads, in ascending order, reading them in groups.
[[nodiscard]] StoreResult<void> rebuild_thread_views(sqlite::Connection& conn, const std::set<std::string>& thread_ids);

}  // namespace tevra
