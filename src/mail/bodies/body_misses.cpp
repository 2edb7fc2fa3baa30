/*
 * Sorts fetch errors into a few reasons by their wording and remembers the latest miss per
 * message. The prefixes tested here must stay in step with the texts that callers pass in, since
 * unmatched wording becomes Failed. Noting and forgetting both report whether anything changed.
 */
#include "mail/bodies/body_misses.h"

#include "mail/bodies/body_types.h"

namespace tevra {

std::string_view body_miss_text(BodyMissReason reason) {
  switch (reason) {
    case BodyMissReason::NotSent: return "not_sent";
    case BodyMissReason::Gone: return "gone";
    case BodyMissReason::TooLarge: return "too_large";
    case BodyMissReason::Offline: return "offline";
    case BodyMissReason::Failed: return "failed";
  }
  return "failed";
}

BodyMiss body_miss_of(std::string_view error) {
  const std::string words(error);
  // The first match wins, so a text that counts as gone is not tested for the later reasons.
  if (is_gone_text(error)) return {BodyMissReason::Gone, words};
  if (is_not_sent_text(error)) return {BodyMissReason::NotSent, words};
  if (error.starts_with("too large to fetch")) return {BodyMissReason::TooLarge, words};
  // No session could be had, or the one in use failed: the account is not reaching its server.
  if (error.starts_with("unavailable offline: ") || error.starts_with("offline") || error == "account_not_running")
    return {BodyMissReason::Offline, words};
  return {BodyMissReason::Failed, words};
}

bool BodyMisses::note(std::int64_t id, BodyMiss miss) {
  // miss is copied here, not moved, so it is still whole for the assignment below when the id is
  // already present.
  auto misses = misses_.lock_ignoring_poison();
  auto [it, added] = misses->try_emplace(id, miss);
  if (added) return true;
  // Compared before the old miss is overwritten; new words under the same reason are stored but
  // answer false.
  const bool changed = it->second.reason != miss.reason;
  it->second = std::move(miss);
  return changed;
}

bool BodyMisses::forget(std::int64_t id) { return misses_.lock_ignoring_poison()->erase(id) > 0; }

std::optional<BodyMiss> BodyMisses::find(std::int64_t id) {
  auto misses = misses_.lock_ignoring_poison();
  auto it = misses->find(id);
  if (it == misses->end()) return std::nullopt;
  return it->second;
}

}  // namespace tevra
