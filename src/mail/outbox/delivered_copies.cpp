/*
 * Two bounded in-memory containers under one lock, emptied by the calls that read them. A delivery
 * notes a row's id before marking the row sent; if the store refuses that mark, it takes the id
 * back and hands over the message bytes instead.
 */
#include "mail/outbox/delivered_copies.h"

#include <utility>

namespace tevra::outbox {

// The record is only read and written under its lock, and nothing inside can throw halfway but an
// allocation: a poisoned lock still holds a usable record.

void DeliveredCopies::untried(std::string outbox_id) {
  auto state = state_.lock_ignoring_poison();
  // At the cap the smallest id in string order makes room, which need not be the oldest.
  if (state->untried.size() >= kMaxUntried) state->untried.erase(state->untried.begin());
  state->untried.insert(std::move(outbox_id));
}

bool DeliveredCopies::take_untried(std::string_view outbox_id) {
  auto state = state_.lock_ignoring_poison();
  const auto it = state->untried.find(outbox_id);
  if (it == state->untried.end()) return false;
  state->untried.erase(it);
  return true;
}

void DeliveredCopies::unrecorded(std::string account_id, std::string mime) {
  unrecorded(std::move(account_id), UnrecordedCopy{std::move(mime)});
}

void DeliveredCopies::unrecorded(std::string account_id, UnrecordedCopy copy) {
  auto state = state_.lock_ignoring_poison();
  if (state->unrecorded.size() >= kMaxUnrecorded) state->unrecorded.erase(state->unrecorded.begin());
  state->unrecorded.emplace(std::move(account_id), std::move(copy));
}

std::vector<UnrecordedCopy> DeliveredCopies::take_unrecorded(std::string_view account_id, std::int64_t now_ms) {
  std::vector<UnrecordedCopy> out;
  auto state = state_.lock_ignoring_poison();
  auto& held = state->unrecorded;
  // An unknown account gives an empty range. Erasing from a multimap leaves other iterators valid,
  // so `last` holds through the loop.
  auto [first, last] = account_id.empty() ? std::pair(held.begin(), held.end()) : held.equal_range(account_id);
  for (auto it = first; it != last;) {
    if (it->second.due_ms > now_ms) {
      ++it;
      continue;
    }
    out.push_back(std::move(it->second));
    it = held.erase(it);
  }
  return out;
}

}  // namespace tevra::outbox
