#pragma once
// Account rows of the mail database as the page sees them (`AccountView`), and
// the small routines that read and write them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/accounts/mail_account.h"
#include "mail/store/mail_store.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

// Every account row, ordered by creation time and id; the error is the database's text.
[[nodiscard]] Result<std::vector<AccountView>> list_mail_accounts(MailStore& store);

// Inserts the row with the current time as its creation time, or rewrites
// address, display name, provider and hue of an existing one.
[[nodiscard]] StoreResult<void> upsert_account(MailStore& store, std::string_view id, std::string_view address,
                                               std::string_view display_name, std::string_view provider,
                                               std::int64_t hue);

// The account's servers from "account_endpoints:" + id; none when absent or unreadable.
[[nodiscard]] std::optional<MailAccount> account_endpoints(MailStore& store, std::string_view account_id);
// Writes them there.
[[nodiscard]] StoreResult<void> save_account_endpoints(MailStore& store, const MailAccount& account);

}  // namespace tevra
