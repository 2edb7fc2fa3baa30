#pragma once
// The markers that say why a snoozed thread came back: "snooze_reply:<id>" (a
// reply arrived while snoozed) and "returned:<id>" ("reply" or "snooze").
#include <span>
#include <string>
#include <string_view>

#include "mail/store/error.h"

namespace tevra {

// The bookkeeping an operation of kind `kind` (its text name) runs before it
// changes anything: "done", "move", "delete", "snooze", "spam" and
// "block_sender" drop both markers; "unsnooze" of a snoozed thread records the
// return reason and drops the reply marker; other kinds leave them. Runs on
// the caller's locked connection inside the caller's transaction.
[[nodiscard]] StoreResult<void> track_snooze_reply(sqlite::Connection& conn, std::string_view kind,
                                                   std::span<const std::string> thread_ids);

}  // namespace tevra
