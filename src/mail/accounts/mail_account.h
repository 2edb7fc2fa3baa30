#pragma once
// A mail account's provider and servers (`MailAccount`), kept as JSON in the
// mail database's kv table under "account_endpoints:" + account id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mail/accounts/provider.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

struct MailAccount {
  std::string id;
  std::string email;
  Endpoint2 imap;
  Endpoint2 smtp;
  Provider provider = Provider::Imap;
};

// Trimmed and fully lower-cased (Unicode); no other check.
[[nodiscard]] std::string normalize_address(std::string_view address);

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
