#pragma once
// The records of a mail account that the page and the account task read: AccountView (the page's
// view of an `accounts` row) and MailAccount (provider and servers, kept as JSON in the mail kv table).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mail/accounts/provider.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

struct AccountView {
  std::string id;
  std::string address;
  std::string display_name;
  std::string provider;  // as stored
  std::int64_t hue = 0;
  std::string sync_state;
  std::optional<double> backfill_progress;  // none (or not finite) is null
  std::optional<std::string> last_error;
  std::optional<std::int64_t> history_depth_days;
  std::optional<std::int64_t> last_synced_ms;
  bool push = false;
  // Every folder holds its whole history window: asking for older mail would fetch nothing.
  bool history_held = false;
  // Messages its servers keep back (listed but never answered), asked for again until they come.
  std::int64_t withheld_count = 0;
  // Of those, the messages whose own header fetch ends the session: asked for again less and less often.
  std::int64_t withheld_breaking = 0;
  // The id of the folder a backfill under way waits for (held back by a fault); none otherwise.
  std::optional<std::string> backfill_waits_on;
};

// Keys in order: id, address, displayName, provider, hue, syncState, backfillProgress, lastError,
// historyDepth, lastSyncedMs, push, historyHeld, withheldCount, withheldBreaking, backfillWaitsOn.
[[nodiscard]] Json account_view_json(const AccountView& view);

struct MailAccount {
  std::string id;
  std::string email;
  Endpoint2 imap;
  Endpoint2 smtp;
  Provider provider = Provider::Imap;
};

// {"id","provider","email","imap":{"host","port"},"smtp":{…}} compact.
[[nodiscard]] std::string serialize_mail_account(const MailAccount& account);
// All five keys and both endpoint keys are required; a port outside 0..65535 is refused.
[[nodiscard]] Result<MailAccount> parse_mail_account(std::string_view text);

// The member's string when it exists, is a string and is not blank after trimming (untrimmed).
[[nodiscard]] std::optional<std::string> json_nonblank_str(const Json& object, std::string_view key);

// An endpoint from loose legacy JSON: the host trimmed; the port when it is an integer 0..65535,
// else the preset's, else `default_port`. Without a usable host: the preset, else none.
[[nodiscard]] std::optional<Endpoint2> read_endpoint_json(const Json& object, std::string_view host_key,
                                                          std::string_view port_key, std::uint16_t default_port,
                                                          const std::optional<Endpoint2>& preset);

// "mail store: unknown account <id>" style texts are the store's; this one is the commands'.
inline constexpr std::string_view kAccountNotFound = "account_not_found";

}  // namespace tevra
