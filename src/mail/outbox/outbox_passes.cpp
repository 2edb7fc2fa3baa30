#include "mail/outbox/outbox_passes.h"

#include <utility>

namespace tevra::outbox {

OutboxPasses::Turn::Turn(Turn&& other) noexcept
    : passes_(std::exchange(other.passes_, nullptr)), account_id_(std::move(other.account_id_)) {}

OutboxPasses::Turn::~Turn() {
  if (passes_) passes_->end(account_id_);
}

std::optional<OutboxPasses::Turn> OutboxPasses::begin(std::string_view account_id) {
  std::lock_guard lock(mutex_);
  const bool blocked = account_id.empty() ? !running_.empty()
                                          : running_.contains(account_id) || running_.contains(std::string_view());
  if (blocked) return std::nullopt;
  running_.emplace(account_id);
  return Turn(this, std::string(account_id));
}

void OutboxPasses::end(const std::string& account_id) {
  std::lock_guard lock(mutex_);
  running_.erase(account_id);
}

}  // namespace tevra::outbox
