#pragma once
// Bodies of the storage commands: statistics, disk cap, clearing attachment
// contents and downloaded bodies. Each has a form on the store (the checks
// after the engine lookup) and a form on the host state (the full command,
// checks in the command's order).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mail/host/host_state.h"
#include "mail/store/mail_store.h"
#include "util/result.h"

namespace tevra {

inline constexpr std::int64_t kMinDiskCapBytes = 104857600;  // 100 MiB

struct StorageStats {
  std::string account_id;
  std::int64_t mail_bytes = 0;
  std::int64_t attachment_bytes = 0;
  std::int64_t message_count = 0;
  std::int64_t disk_cap_bytes = 0;
};

// One entry per account, ordered by account id.
struct StorageStatsList {
  std::vector<StorageStats> accounts;
};

struct DiskCapIn {
  std::string account_id;  // JSON accountId
  std::int64_t bytes = 0;
};

// A command that answers JSON null.
struct NullAnswer {};

// A command that answers one integer.
struct CountAnswer {
  std::int64_t count = 0;
};

[[nodiscard]] nlohmann::ordered_json to_json(const StorageStats& stats);
[[nodiscard]] nlohmann::ordered_json to_json(const StorageStatsList& list);
[[nodiscard]] nlohmann::ordered_json to_json(const NullAnswer&);
[[nodiscard]] nlohmann::ordered_json to_json(const CountAnswer& count);

// Reader connection.
[[nodiscard]] Result<StorageStatsList> mail_storage_stats(MailStore& store);
[[nodiscard]] Result<StorageStatsList> mail_storage_stats(MailHostState& host);

// "invalid_id", "disk_cap_too_small", then the update and the eviction.
[[nodiscard]] Result<NullAnswer> mail_set_disk_cap(MailStore& store, const DiskCapIn& input);
// "mail_not_started" first, then as above.
[[nodiscard]] Result<NullAnswer> mail_set_disk_cap(MailHostState& host, const DiskCapIn& input);

// The number of attachments whose stored content was released.
[[nodiscard]] Result<CountAnswer> mail_clear_attachments(MailStore& store, std::string_view account_id);
// "invalid_id" before "mail_not_started".
[[nodiscard]] Result<CountAnswer> mail_clear_attachments(MailHostState& host, std::string_view account_id);

// Releases the attachments, removes stored bodies and resets evicted ones to
// none, re-indexing each without body text; the number of messages reset.
[[nodiscard]] Result<CountAnswer> mail_clear_downloaded(MailStore& store, std::string_view account_id);
// "invalid_id" before "mail_not_started".
[[nodiscard]] Result<CountAnswer> mail_clear_downloaded(MailHostState& host, std::string_view account_id);

}  // namespace tevra
