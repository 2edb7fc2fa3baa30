#pragma once
// The full-text row of one message in `messages_fts`.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mail/store/error.h"

namespace tevra {

// Rewrites the message's row from its subject, sender, To and Cc addresses,
// the given body text (none: empty) and its attachment names. Runs on the
// connection it is given, inside the caller's transaction when there is one.
[[nodiscard]] StoreResult<void> index_message(sqlite::Connection& conn, std::int64_t message_id,
                                              std::optional<std::string_view> body_text);
// The same without body text for many messages, in the given order, reading
// them in groups.
[[nodiscard]] StoreResult<void> index_messages(sqlite::Connection& conn, const std::vector<std::int64_t>& message_ids);

}  // namespace tevra
