#pragma once
// Connecting a Gmail, Google Workspace or Outlook account whose logins use
// OAuth 2 tokens: checks before the browser opens, the sign-in and code
// exchange, the address (Google's user info, or the typed one for Outlook),
// then the common connect stage. The sign-in and the user-info request are
// services handed in, so the flow can run against the real providers or fakes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <string_view>

#include "ipc/mail_event.h"
#include "mail/accounts/account_store.h"
#include "mail/host/mail_host.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {

struct OAuthConnectIn {
  std::string provider;
  std::optional<std::string> email;
  std::optional<std::string> history_depth;
};
[[nodiscard]] Result<OAuthConnectIn> read_oauth_connect_in(const Json& value);

// Which OAuth client signs the user in.
struct OAuthClientChoice {
  Provider provider = Provider::Gmail;  // as requested (before the address refines it)
  bool google = false;                  // else Microsoft
  std::string client_id;
  std::optional<std::string> client_secret;
};

struct OAuthTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
};

struct GoogleUser {
  std::optional<std::string> email;
  std::optional<std::string> name;
};

struct OAuthConnectServices {
  // Browser sign-in and code exchange; the error is already the answer's text.
  std::function<boost::asio::awaitable<Result<OAuthTokens>>(OAuthClientChoice)> exchange;
  // Google's user info for an access token; the error is already the answer's text.
  std::function<boost::asio::awaitable<Result<GoogleUser>>(std::string access_token)> google_user;
};

// The real services: the browser sign-in with the loopback redirect and the
// code exchange on the blocking pool, and Google's user-info request.
struct OAuthServiceSettings {
  std::function<Status(std::string_view url)> open_browser;
  boost::asio::thread_pool* blocking = nullptr;  // where the blocking work runs
  std::string google_authorization, google_token, google_userinfo;
  std::string microsoft_authorization, microsoft_token;
  std::optional<std::string> ca_file;  // for the user-info request (tests)
  std::chrono::milliseconds callback_wait{180'000};
};
[[nodiscard]] OAuthServiceSettings production_oauth_settings(std::function<Status(std::string_view)> open_browser,
                                                             boost::asio::thread_pool& blocking);
[[nodiscard]] OAuthConnectServices make_oauth_connect_services(OAuthServiceSettings settings);

[[nodiscard]] boost::asio::awaitable<Result<AccountView>> connect_oauth(MailHostState& host, OAuthConnectIn in,
                                                                        MailEventBus* events,
                                                                        OAuthConnectServices services);

}  // namespace tevra
