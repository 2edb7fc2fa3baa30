#include "mail/outbox/outbox_passes.h"

#include <utility>

namespace tevra::outbox {

OutboxPasses::Turn::Turn(Turn&& other) noexcept
    : passes_(std::exchange(other.passes_, nullptr)), account_id_(std::move(other.account_id_)) {}

OutboxPasses::Turn::~Turn() {
  if (passes_) passes_->end(account_id_);
}

std::optional<OutboxPasses::Turn> OutboxPasses::begin(std::string_view account_id) {
  // The set is only read and written under its lock, and nothing inside can throw halfway: a
  // poisoned lock still holds a true record.
  auto running = running_.lock_ignoring_poison();
  const bool blocked = account_id.empty() ? !running->empty()
                                          : running->contains(account_id) || running->contains(std::string_view());
  if (blocked) return std::nullopt;
  running->emplace(account_id);
  return Turn(this, std::string(account_id));
}

void OutboxPasses::end(const std::string& account_id) {
  running_.lock_ignoring_poison()->erase(account_id);
}

}  // namespace tevra::outbox
