#pragma once
// Removing one mail account from this device: its task, rows, downloaded
// files, kv keys and credential. Asks for confirmation while unsent mail remains.
#include <cstdint>
#include <string_view>
#include <variant>

#include "ipc/mail_event.h"
#include "mail/host/mail_host.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

struct NeedsConfirm {
  std::uint32_t unsent = 0;
};
struct Purged {};
using DisconnectOutcome = std::variant<NeedsConfirm, Purged>;

// {"status":"needs_confirm","unsent":n} or {"status":"purged"}.
[[nodiscard]] Json disconnect_outcome_json(const DisconnectOutcome& outcome);

// `counts` computes the counts event's payload after a purge; a failure (or
// no function) sends no counts event.
using CountsFn = std::function<Result<Json>(MailStore&)>;

[[nodiscard]] Result<DisconnectOutcome> disconnect_account(MailHostState& host, std::string_view account_id,
                                                           bool confirmed, MailEventBus* events,
                                                           const CountsFn& counts = {});

}  // namespace tevra
