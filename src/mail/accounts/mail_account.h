#pragma once
// A mail account's provider and servers (`MailAccount`), kept as JSON in the
// mail database's kv table under "account_endpoints:" + account id, with the
// provider presets and the account id and hue rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mail/session/imap_session.h"  // Endpoint2
#include "util/json.h"
#include "util/result.h"

namespace tevra {

enum class Provider { Gmail = 0, GoogleWorkspace = 1, Icloud = 2, Outlook = 3, Imap = 4 };

struct MailAccount {
  std::string id;
  std::string email;
  Endpoint2 imap;
  Endpoint2 smtp;
  Provider provider = Provider::Imap;
};

// "gmail", "google_workspace", "icloud", "outlook", "imap".
[[nodiscard]] std::string_view provider_text(Provider provider);
// Exact match of the five texts; anything else is none.
[[nodiscard]] std::optional<Provider> parse_provider(std::string_view text);
// Trimmed and ASCII-lower-cased; "custom" means imap; else "invalid_provider".
[[nodiscard]] Result<Provider> parse_provider_input(std::string_view text);
// gmail for the consumer Google domains after the last at sign, else google_workspace.
[[nodiscard]] Provider provider_from_address(std::string_view address);
// Trimmed and fully lower-cased (Unicode).
[[nodiscard]] std::string normalize_address(std::string_view address);
// The provider's id label, ":" and the normalised address.
[[nodiscard]] std::string make_account_id(Provider provider, std::string_view address);
// FNV-1a of the id's bytes modulo 360.
[[nodiscard]] std::int64_t account_hue(std::string_view account_id);
// IMAP and SMTP servers of the provider; none for imap.
[[nodiscard]] std::optional<std::pair<Endpoint2, Endpoint2>> preset_provider_endpoints(Provider provider);

// The member's string when it is a JSON string that is not blank after trimming (untrimmed).
[[nodiscard]] std::optional<std::string> json_nonblank_str(const Json& object, std::string_view key);
// A server from a legacy record: the trimmed host with its port (a JSON integer
// 0..65535, else the preset's, else the default), or the preset when there is no host.
[[nodiscard]] std::optional<Endpoint2> read_endpoint_json(const Json& object, std::string_view host_key,
                                                          std::string_view port_key, std::uint16_t default_port,
                                                          const std::optional<Endpoint2>& preset);

// Keys id, provider, email, imap, smtp.
[[nodiscard]] Json mail_account_json(const MailAccount& account);
[[nodiscard]] std::string serialize_mail_account(const MailAccount& account);
// Strict: all five members (object or array form), a known provider, ports 0..65535.
[[nodiscard]] Result<MailAccount> parse_mail_account(std::string_view text);

}  // namespace tevra
