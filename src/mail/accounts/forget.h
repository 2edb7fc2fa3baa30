#pragma once
// Forgetting the signed-in user's mail data on this device: the user's engine
// is stopped (and not started again in this run), the credentials of the
// user's mail accounts are deleted and the user's mail folder is removed.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "mail/host/mail_host.h"
#include "util/result.h"

namespace tevra {

// The number of accounts found in the user's database whose credentials were removed.
[[nodiscard]] Result<std::uint32_t> forget_user_mail(MailHostState& host, const std::filesystem::path& data_root,
                                                     std::string_view user_id, std::string_view keychain_service);

}  // namespace tevra
