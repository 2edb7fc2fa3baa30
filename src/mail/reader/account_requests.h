#pragma once
// How the reader commands reach a running account task: its body-fetch queue,
// its on-demand request queue and its backfill-cancel flag. The account task
// registers its implementation at start-up; until then every account reads as
// not running.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra {

inline constexpr const char* kAccountNotRunning = "account_not_running";

class AccountRequests {
 public:
  virtual ~AccountRequests() = default;
  // Under the account's body-fetch queue lock: drop every entry queued with
  // priority 1, then push each id with priority 1 in order (an id already
  // queued with a lower value keeps it). False when the account isn't running.
  virtual bool replace_visible_bodies(std::string_view account_id, const std::vector<std::int64_t>& message_ids) = 0;
  // Queues an on-demand sync of one mailbox (or, without one, a backfill step)
  // unless an equal request is already waiting. False when not running.
  virtual bool queue_ondemand_sync(std::string_view account_id, const std::optional<std::string>& mailbox_id) = 0;
  // Sets the account's backfill-cancel flag. False when not running.
  virtual bool cancel_backfill(std::string_view account_id) = 0;
};

// Process-wide; null restores the default (no account running).
void set_account_requests(std::shared_ptr<AccountRequests> requests);
[[nodiscard]] std::shared_ptr<AccountRequests> account_requests();

}  // namespace tevra
