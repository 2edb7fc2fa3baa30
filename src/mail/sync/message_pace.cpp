#include "mail/sync/message_pace.h"

#include <algorithm>
#include <optional>

#include "util/time.h"

namespace tevra {

std::int64_t message_retry_delay_ms(std::uint32_t ends, const MessagePace& pace) {
  std::optional<std::int64_t> delay;
  // Once at the longest the wait stays there: no need to count on.
  for (std::uint32_t i = 0; i < std::max<std::uint32_t>(ends, 1) && (!delay || *delay < pace.longest_ms); ++i)
    delay = doubled_wait_ms(delay, pace.first_ms, pace.longest_ms);
  return *delay;
}

std::int64_t message_retry_due_ms(std::uint32_t ends, std::int64_t ended_ms, const MessagePace& pace) {
  return ends == 0 ? ended_ms : ended_ms + message_retry_delay_ms(ends, pace);
}

}  // namespace tevra
