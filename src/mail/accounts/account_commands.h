#pragma once
// The account commands that need only the running host and its database:
// the account list, the common last stage of connecting, history depth, sync
// now and classify items. Plain functions; src/commands/mail_accounts.cpp reads
// the page arguments and calls them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/mail_event.h"
#include "mail/accounts/account_store.h"
#include "mail/auth/credential.h"
#include "mail/host/mail_host.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

// Sends the event when a bus is given; nobody listening is no error.
void send_mail_event(MailEventBus* events, MailEvent event);

// The account as the page sees it, read back from the running host's database.
[[nodiscard]] Result<AccountView> account_view_by_id(MailHostState& host, std::string_view account_id);
// Every account of the running host, as the JSON list the page gets.
[[nodiscard]] Result<Json> list_accounts_json(MailHostState& host);

struct ConnectRequest {
  MailAccount account;
  std::string display_name;
  std::optional<std::string> history_depth;  // none: twelveMonths
  Credential credential;
  // When set, the running host must still belong to this user (a sign-in that
  // waited in the browser while the user changed must not land elsewhere).
  std::optional<std::string> expected_user_id;
};

// Stores the credential, the row, the depth, first_sync and the servers,
// restarts the account's task and sends its sync_status; the stored row.
[[nodiscard]] Result<AccountView> finish_account_connect(MailHostState& host, const ConnectRequest& request,
                                                         MailEventBus* events);

// Stores the depth and restarts the account's task. A wider window marks the account's folders as
// not holding it (so the account is answered `history_held` false, also while it is offline) and
// asks the restarted task for the older mail it adds; a narrower one keeps what is stored.
[[nodiscard]] Result<AccountView> set_history_depth(MailHostState& host, std::string_view account_id,
                                                    std::string_view depth);
// One account, or every account when none is given.
[[nodiscard]] Status sync_now(MailHostState& host, const std::optional<std::string>& account_id);

inline constexpr std::size_t kMaxClassifyItems = 10000;
// Stores the array as received and swaps the running configuration.
[[nodiscard]] Status set_classify_items(MailHostState& host, const Json& items);

}  // namespace tevra
