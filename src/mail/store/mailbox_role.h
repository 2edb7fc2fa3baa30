#pragma once
// `MailboxRole` and its text form (case-sensitive).
#include <optional>
#include <string_view>

namespace tevra {

enum class MailboxRole { Inbox, Sent, Drafts, Archive, All, Trash, Spam, Custom };

[[nodiscard]] std::string_view mailbox_role_text(MailboxRole role);
// One of the eight texts exactly, else none.
[[nodiscard]] std::optional<MailboxRole> parse_mailbox_role(std::string_view text);

}  // namespace tevra
