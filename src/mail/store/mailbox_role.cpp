/*
 * Translates mailbox roles to texts and back by scanning one table, so the two directions agree.
 */
#include "mail/store/mailbox_role.h"

#include <array>
#include <utility>

namespace tevra {

namespace {
constexpr std::array<std::pair<MailboxRole, std::string_view>, 8> kRoles{{
    {MailboxRole::Inbox, "inbox"},
    {MailboxRole::Sent, "sent"},
    {MailboxRole::Drafts, "drafts"},
    {MailboxRole::Archive, "archive"},
    {MailboxRole::All, "all"},
    {MailboxRole::Trash, "trash"},
    {MailboxRole::Spam, "spam"},
    {MailboxRole::Custom, "custom"},
}};
}  // namespace

std::string_view mailbox_role_text(MailboxRole role) {
  for (const auto& [r, t] : kRoles) {
    if (r == role) return t;
  }
  // Reached only by a role without a row in kRoles; a new enum value needs one, or its text would
  // read back as Custom.
  return "custom";
}

std::optional<MailboxRole> parse_mailbox_role(std::string_view text) {
  for (const auto& [r, t] : kRoles) {
    if (t == text) return r;
  }
  return std::nullopt;
}

}  // namespace tevra
