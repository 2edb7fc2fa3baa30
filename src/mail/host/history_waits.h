#pragma once
// Which folder a backfill waits for, laid over the accounts answer: the page's history line names it
// (with the folder's own words from the folder list) instead of going quiet while the fetch waits.
#include <vector>

#include "mail/accounts/account_records.h"
#include "mail/host/host_state.h"

namespace tevra {

// Each running account whose backfill waits for a folder the gate holds names that folder's id;
// the others, and accounts that are not running, name none.
void show_backfill_waits(MailHostState& host, std::vector<AccountView>& views);

}  // namespace tevra
