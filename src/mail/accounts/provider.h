#pragma once
// Mail providers, their preset servers and the account ids, hues and history depths made from them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mail/login.h"
#include "util/result.h"

namespace tevra {

enum class Provider { Gmail, GoogleWorkspace, Icloud, Outlook, Imap };

// "gmail", "google_workspace", "icloud", "outlook", "imap".
[[nodiscard]] std::string_view provider_text(Provider p);
// The label in account ids: "gmail" for both Google kinds, else the provider's text.
[[nodiscard]] std::string_view provider_id_label(Provider p);
// Exact match of the five texts only.
[[nodiscard]] std::optional<Provider> parse_provider(std::string_view text);
// Page input: trimmed, ASCII lower-cased; "custom" means imap. Else "invalid_provider".
[[nodiscard]] Result<Provider> parse_provider_input(std::string_view text);
// gmail for a consumer Google domain after the last "@", else google_workspace.
[[nodiscard]] Provider provider_from_address(std::string_view address);
[[nodiscard]] bool is_google(Provider p);

// id label + ":" + the address trimmed and lower-cased (full Unicode lower-casing).
[[nodiscard]] std::string make_account_id(Provider provider, std::string_view address);

// FNV-1a (32 bits) of the id's bytes, modulo 360.
[[nodiscard]] int account_hue(std::string_view account_id);

// "threeMonths" 90, "sixMonths" 180, "twelveMonths" 365, "everything" none; else "invalid_history_depth".
[[nodiscard]] Result<std::optional<std::int64_t>> parse_history_depth(std::string_view text);
// Whether a history depth of `to` days (none: everything) reaches further back than one of `from`.
[[nodiscard]] bool history_window_grows(std::optional<std::int64_t> from, std::optional<std::int64_t> to);
// Stored days back to text by ranges (none: everything; ≤90; ≤180; above).
[[nodiscard]] std::string_view history_depth_text(std::optional<std::int64_t> days);


struct ProviderEndpoints {
  Endpoint2 imap;
  Endpoint2 smtp;
};

[[nodiscard]] std::optional<ProviderEndpoints> preset_provider_endpoints(Provider p);

// Command text arguments: at most 512 bytes before trimming and not blank; the trimmed text, else
// "invalid_" + field.
[[nodiscard]] Result<std::string> require_text_field(std::string_view text, std::string_view field);

// 1 to 253 bytes of ASCII letters, digits, "." and "-".
[[nodiscard]] bool valid_host_name(std::string_view host);

// Trimmed, lower-cased; exactly one "@", a non-empty local part, a domain with a ".". Else "invalid_email".
[[nodiscard]] Result<std::string> normalize_email(std::string_view address);

}  // namespace tevra
