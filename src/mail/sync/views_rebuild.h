#pragma once
// The thread-view rebuild, declared without the store header's flag constants,
// which clash with the IMAP layer's flag bits in files that need both.
#include <string_view>

#include "mail/store/error.h"

namespace tevra {
[[nodiscard]] StoreResult<void> rebuild_thread_views(sqlite::Connection& conn, std::string_view thread_id);
}  // namespace tevra
