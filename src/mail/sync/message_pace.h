#pragma once
// The one pace of a message whose own fetch or command ended a session, whatever the work (the user's
// action on it, its header, its body): it is tried again only after a delay counted from when that try
// ended, doubling with each further end, up to hours. A fixed pace would be a loop against the server
// for as long as the message exists.
#include <cstdint>

namespace tevra {

// The first wait of a message that ended a session, and the longest any grows to.
struct MessagePace {
  std::int64_t first_ms = 30'000;
  std::int64_t longest_ms = 4 * 3'600'000;
};

// The wait after a message's `ends`-th end (1: its first): the first wait doubled with each further
// end, never longer than the longest.
[[nodiscard]] std::int64_t message_retry_delay_ms(std::uint32_t ends, const MessagePace& pace = {});
// When a message whose try ended `ends` sessions, the last at `ended_ms`, may be tried again; one that
// ended none (only set apart, at `ended_ms`) at once.
[[nodiscard]] std::int64_t message_retry_due_ms(std::uint32_t ends, std::int64_t ended_ms,
                                                const MessagePace& pace = {});

}  // namespace tevra
