#pragma once
// Mail events to the page, and the bus that carries them (a managed state of its own, key `events`).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "util/broadcast.h"
#include "util/json.h"

namespace tevra {

struct ThreadsChangedEvent {
  std::vector<std::string> view_keys;
  std::vector<std::string> thread_ids;
};
struct CountsEvent {
  Json counts;  // the `MailCounts` object as `mail_counts` answers it
};
struct SyncStatusEvent {
  std::string account_id;
  std::string state;  // a sync state name: "idle", "first_sync", "syncing", …
  std::optional<double> progress;
};
struct OpFailedEvent {
  Json op;  // the failed operation's description
};
struct NewMailEvent {
  std::string account_id;
  std::vector<std::string> thread_ids;
};
struct DraftChangedEvent {
  std::string draft_id;
  std::optional<std::int64_t> server_uid;
};

using MailEvent = std::variant<ThreadsChangedEvent, CountsEvent, SyncStatusEvent, OpFailedEvent, NewMailEvent,
                               DraftChangedEvent>;

inline constexpr std::size_t kMailEventBusCapacity = 1024;
using MailEventBus = Broadcast<MailEvent>;

// {"kind": …, fields in their fixed order}; objects inside "op" get their keys in ascending byte order.
[[nodiscard]] Json mail_event_json(const MailEvent& event);

}  // namespace tevra
