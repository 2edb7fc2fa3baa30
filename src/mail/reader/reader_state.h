#pragma once
// What the reader page tells the engine: visible threads, opened folders,
// backfill requests, follow-up reminders and released new senders.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mail/host/host_state.h"
#include "util/result.h"

namespace tevra {

struct FollowUpIn {
  std::string thread_id;
  std::optional<std::int64_t> due_ms;
};

[[nodiscard]] Status set_visible_threads(MailHostState& host, const std::vector<std::string>& thread_ids);
[[nodiscard]] Status open_folder(MailHostState& host, const std::string& mailbox_id);
[[nodiscard]] Status request_backfill(const std::string& account_id);
[[nodiscard]] Status cancel_backfill(const std::string& account_id);
[[nodiscard]] Status set_follow_up(MailHostState& host, const FollowUpIn& input, std::int64_t now_ms);
[[nodiscard]] Status release_new_senders(MailHostState& host, const std::vector<std::string>& thread_ids);

}  // namespace tevra
