#pragma once
// The full-text row of one message in `messages_fts`.
#include <cstdint>
#include <optional>
#include <string_view>

#include "mail/store/error.h"

namespace tevra {

// Rewrites the message's row from its subject, sender, To and Cc addresses,
// the given body text (none: empty) and its attachment names. Runs on the
// connection it is given, inside the caller's transaction when there is one.
[[nodiscard]] StoreResult<void> index_message(sqlite::Connection& conn, std::int64_t message_id,
                                              std::optional<std::string_view> body_text);

}  // namespace tevra
