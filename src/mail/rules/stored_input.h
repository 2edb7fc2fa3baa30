#pragma once
// Rebuilding the classifier's input from a stored `messages` row.
#include <optional>
#include <string>
#include <string_view>

#include "mail/rules/classify.h"
#include "mail/store/error.h"

namespace tevra {

// Reads columns first..first+7 as from_name, from_email, to_json, cc_json,
// subject, list_unsubscribe, precedence, auto_submitted; list_id stays absent.
[[nodiscard]] sqlite::DbResult<ClassifyInput> read_classify_input(const sqlite::Statement& row, int first);

// The newest visible message of the thread as classifier input; none when the
// thread has no visible message. Runs on a connection the caller has locked.
[[nodiscard]] StoreResult<std::optional<ClassifyInput>> latest_classify_input(sqlite::Connection& conn,
                                                                              std::string_view thread_id);

}  // namespace tevra
