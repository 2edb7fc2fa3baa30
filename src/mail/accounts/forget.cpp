#include "mail/accounts/forget.h"

#include <system_error>

#include "mail/accounts/account_commands.h"
#include "mail/accounts/account_store.h"
#include "mail/auth/credential.h"
#include "mail/auth/keychain.h"
#include "util/log.h"

namespace tevra {

namespace {

// The ids of the accounts in the user's database; none (with a line) when it cannot be read.
std::optional<std::vector<std::string>> stored_account_ids(const std::filesystem::path& folder) {
  auto store = open_mail_store(folder);
  if (!store) {
    log_line("mail", "forget: store unreadable, removing it without its secrets: " + store.error().text());
    return std::nullopt;
  }
  auto accounts = list_mail_accounts(**store);
  if (!accounts) {
    log_line("mail", "forget: store unreadable, removing it without its secrets: " + accounts.error());
    return std::nullopt;
  }
  std::vector<std::string> ids;
  for (auto& view : *accounts) ids.push_back(std::move(view.id));
  return ids;
}

}  // namespace

Result<std::uint32_t> forget_user_mail(MailHostState& host, const std::filesystem::path& data_root,
                                       std::string_view user_id, std::string_view keychain_service) {
  auto folder = user_mail_dir(data_root, user_id);
  if (!folder) return fail(folder.error().text());
  *host.forgotten_user.lock_ignoring_poison() = std::string(user_id);
  // The whole host is joined (bounded) so no task writes into the folder while it goes.
  if (mail_host_user(host) == std::optional<std::string>(user_id)) stop_mail_host_and_wait(host);

  std::error_code ec;
  if (!std::filesystem::exists(*folder, ec)) return 0u;

  auto ids = stored_account_ids(*folder);
  if (ids) {
    for (const auto& id : *ids) {
      auto deleted = delete_keychain_secret_reporting(keychain_service, mail_credential_user(user_id, id));
      if (!deleted) return fail("mail_forget_secret_failed:" + deleted.error());
    }
  } else {
    // Without the database the account ids are unknown: remove every mail entry of the user by name.
    auto removed = delete_user_mail_credentials(keychain_service, user_id);
    if (!removed) return fail("mail_forget_secret_failed:" + removed.error());
  }

  std::filesystem::remove_all(*folder, ec);
  if (ec) return fail("mail_forget_failed:" + ec.message());
  return static_cast<std::uint32_t>(ids ? ids->size() : 0);
}

}  // namespace tevra
