#pragma once
// Address texts of a draft ("a@b.example" or "Name <a@b.example>") read into mailboxes.
// Failure reasons: "Missing domain or user", "Unbalanced angle bracket", "Invalid email user",
// "Invalid email domain", "Invalid input".
#include <string>
#include <string_view>
#include <vector>

#include "mail/address.h"
#include "util/result.h"

namespace tevra::send {

// A bare address only (no display name, no brackets); the error is the reason alone.
[[nodiscard]] Result<std::string> parse_bare_address(std::string_view text);

// The address as a mailbox (`name` empty when none); the text is trimmed first.
// Error: "invalid_address:<text as passed>:<reason>".
[[nodiscard]] Result<Address> parse_mail_address(std::string_view text);

// Blank entries are skipped; the first failure ends the call.
[[nodiscard]] Result<std::vector<Address>> parse_mailbox_list(const std::vector<std::string>& texts);

// Trimmed ASCII whitespace at both ends.
[[nodiscard]] std::string_view trim_ascii(std::string_view text);
[[nodiscard]] inline bool is_blank(std::string_view text) { return trim_ascii(text).empty(); }

}  // namespace tevra::send
