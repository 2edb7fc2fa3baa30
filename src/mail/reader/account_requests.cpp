/*
 * Holds the one process-wide AccountRequests that reader commands call. Until a real one is set, a
 * stand-by object answers false to each request, so callers need no null check.
 */
#include "mail/reader/account_requests.h"

#include <mutex>

namespace tevra {
namespace {

class NoAccounts final : public AccountRequests {
 public:
  bool replace_visible_bodies(std::string_view, const std::vector<std::int64_t>&) override { return false; }
  bool queue_ondemand_sync(std::string_view, const std::optional<std::string>&) override { return false; }
  bool cancel_backfill(std::string_view) override { return false; }
};

std::mutex g_mutex;
std::shared_ptr<AccountRequests>& slot() {
  static std::shared_ptr<AccountRequests> current = std::make_shared<NoAccounts>();
  return current;
}

}  // namespace

void set_account_requests(std::shared_ptr<AccountRequests> requests) {
  std::lock_guard lock(g_mutex);
  slot() = requests ? std::move(requests) : std::make_shared<NoAccounts>();
}

std::shared_ptr<AccountRequests> account_requests() {
  // The caller gets its own shared_ptr, so the object outlives a replacement made during a call,
  // and the lock isn't held while it is used.
  std::lock_guard lock(g_mutex);
  return slot();
}

}  // namespace tevra
