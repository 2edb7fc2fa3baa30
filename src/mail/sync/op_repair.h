#pragma once
// Finding the current server UIDs of an operation step's messages after a sync:
// a local move's copy has only a provisional (negative) UID until the server's
// copy is stored, and a mailbox whose UIDVALIDITY changed has lost all its UIDs.
//
// The operation plans themselves belong to the operations code; it hands each
// step over in this plain form and writes the answer back into its plan.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mail/store/error.h"
#include "mail/store/sqlite/sqlite.h"

namespace tevra {

struct RepairTarget {
  std::int64_t msg = 0;            // the local messages row
  std::optional<std::string> rfc;  // its Message-ID
  std::optional<std::int64_t> uid;
};

struct RepairStep {
  std::string mailbox_id;
  std::string path;  // for messages
  std::optional<std::int64_t> uidvalidity;  // as recorded when planned
  std::vector<RepairTarget> targets;
};

struct RepairMailbox {
  std::string id, path, role;
  std::optional<std::int64_t> uidvalidity;
};

struct UidResolved {
  RepairMailbox mailbox;
  std::vector<std::int64_t> uids;  // one per target, in target order
};
struct UidWaiting {
  std::string text;  // "waiting for the server copy in <path>"
};
struct UidFailed {
  std::string text;
};
using UidResolution = std::variant<UidResolved, UidWaiting, UidFailed>;

// The mailbox row the step names; none when it is gone.
[[nodiscard]] StoreResult<std::optional<RepairMailbox>> load_repair_mailbox(sqlite::Connection& conn,
                                                                            std::string_view mailbox_id);

// Runs on a connection (or open transaction) the caller holds. The first target
// that is waiting or failed decides the answer.
[[nodiscard]] StoreResult<UidResolution> resolve_target_uid(sqlite::Connection& conn, std::string_view account_id,
                                                            const RepairStep& step);

}  // namespace tevra
