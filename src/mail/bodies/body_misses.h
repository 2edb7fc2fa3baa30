#pragma once
// Why a message's body is not stored, as the last fetch of it found: the server answered without
// it (and still lists it), the message is gone from the server, it is more than the reader takes,
// or no answer could be had. Kept in memory for the running engine only: the reader's answer
// says it beside the body's state, and a fetch that stores the body forgets it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/guarded.h"

namespace tevra {

enum class BodyMissReason : std::uint8_t { NotSent, Gone, TooLarge, Offline, Failed };

struct BodyMiss {
  BodyMissReason reason = BodyMissReason::Failed;
  std::string words;  // the fetch's own words, for the log and the page's detail
  bool operator==(const BodyMiss&) const = default;
};

// "not_sent", "gone", "too_large", "offline" or "failed": the values of the reader's `bodyMissing`.
[[nodiscard]] std::string_view body_miss_text(BodyMissReason reason);

// The reason a body fetch's error text (fetch_error_text, or the opening's own failures such as
// "offline: ..." and "account_not_running") gives.
[[nodiscard]] BodyMiss body_miss_of(std::string_view error);

class BodyMisses {
 public:
  // Records why message `id` has no body; whether that differs from what was recorded.
  bool note(std::int64_t id, BodyMiss miss);
  // The body came, or the message went: nothing to say of it any more. Whether a reason was kept:
  // the reader said the body is missing.
  bool forget(std::int64_t id);
  [[nodiscard]] std::optional<BodyMiss> find(std::int64_t id);

 private:
  Guarded<std::map<std::int64_t, BodyMiss>> misses_;
};

}  // namespace tevra
