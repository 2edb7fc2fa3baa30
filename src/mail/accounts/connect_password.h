#pragma once
// Connecting a mail account that signs in with a password: the input is
// checked, the servers chosen, the password proven by one IMAP login, and the
// account stored through the common connect stage.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ipc/mail_event.h"
#include "mail/accounts/account_store.h"
#include "mail/host/mail_host.h"
#include "mail/accounts/imap_work.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

struct PasswordConnectIn {
  std::string provider;
  std::string email;
  std::string password;
  std::optional<std::string> imap_host;
  std::optional<std::uint16_t> imap_port;
  std::optional<std::string> smtp_host;
  std::optional<std::uint16_t> smtp_port;
  std::optional<std::string> history_depth;
};

// The page's record (camelCase keys, object or array form).
[[nodiscard]] Result<PasswordConnectIn> read_password_connect_in(const Json& value);

// The server's answer marks a refused login.
[[nodiscard]] bool is_auth_failure(std::string_view text);

// The checked account and its test login, before any server contact.
struct PasswordConnectPlan {
  MailAccount account;
  ImapLogin login;
};
[[nodiscard]] Result<PasswordConnectPlan> plan_password_connect(const PasswordConnectIn& in);

// The whole command. The login test runs on the caller's executor; its
// session is logged out by a detached task.
[[nodiscard]] boost::asio::awaitable<Result<AccountView>> connect_password(MailHostState& host, PasswordConnectIn in,
                                                                           MailEventBus* events,
                                                                           ImapTimeouts timeouts = {});

}  // namespace tevra
