#include "mail/accounts/connect_oauth.h"

#include "mail/accounts/account_commands.h"
#include "util/json_read.h"
#include "util/time.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

Credential oauth_credential(const OAuthTokens& tokens) {
  return OAuthCredential{.access_token = tokens.access_token,
                         .refresh_token = tokens.refresh_token,
                         .expires_at = saturating_add(now_ms() / 1000, tokens.expires_in.value_or(3600))};
}

// The client for the provider, checked before any browser opens.
Result<OAuthClientChoice> choose_client(Provider provider, const OAuthConnectIn& in, const MailAuthConfig& auth) {
  switch (provider) {
    case Provider::Gmail:
    case Provider::GoogleWorkspace:
      if (!auth.google_client_id) return fail("google_oauth_not_configured");
      return OAuthClientChoice{provider, true, *auth.google_client_id, auth.google_client_secret};
    case Provider::Outlook:
      // The address comes before the configuration: an Outlook call without one never opens a browser.
      TRY(require_text_field(in.email.value_or(""), "email"));
      if (!auth.microsoft_client_id) return fail("microsoft_oauth_not_configured");
      return OAuthClientChoice{provider, false, *auth.microsoft_client_id, std::nullopt};
    case Provider::Icloud:
    case Provider::Imap:
      break;
  }
  return fail("invalid_host");
}

}  // namespace

Result<OAuthConnectIn> read_oauth_connect_in(const Json& value) {
  auto reader = TRY(FieldReader::open(value, "OAuthConnectIn", 3));
  OAuthConnectIn in;
  in.provider = TRY(reader.text("provider"));
  in.email = TRY(reader.opt_text("email"));
  in.history_depth = TRY(reader.opt_text("historyDepth"));
  return in;
}

asio::awaitable<Result<AccountView>> connect_oauth(MailHostState& host, OAuthConnectIn in, MailEventBus* events,
                                                   OAuthConnectServices services) {
  auto provider = parse_provider_input(in.provider);
  if (!provider) co_return fail(provider.error());
  auto running = mail_host_auth_config(host);
  if (!running) co_return fail(running.error());
  auto client = choose_client(*provider, in, running->auth);
  if (!client) co_return fail(client.error());
  if (!services.exchange) co_return fail("oauth_not_available");

  // Awaitables are made in their own statements: g++ 12 destroys temporaries
  // inside a co_await expression twice.
  auto exchange = services.exchange(*client);
  auto tokens = co_await std::move(exchange);
  if (!tokens) co_return fail(tokens.error());

  std::string address;
  std::string display_name;
  if (client->google) {
    if (!services.google_user) co_return fail("oauth_not_available");
    auto lookup = services.google_user(tokens->access_token);
    auto user = co_await std::move(lookup);
    if (!user) co_return fail(user.error());
    if (!user->email) co_return fail("google_userinfo_missing_email");
    address = *user->email;
    display_name = user->name.value_or("");
  } else {
    address = in.email.value_or("");
  }
  address = normalize_address(address);
  if (address.find('@') == std::string::npos) co_return fail("invalid_email");

  // The provider follows the account that signed in, not the button pressed.
  Provider refined = client->google ? provider_from_address(address) : *provider;
  auto servers = preset_provider_endpoints(refined);
  if (!servers) co_return fail("invalid_host");
  ConnectRequest request{
      .account = {.id = make_account_id(refined, address), .email = address, .imap = servers->imap,
                  .smtp = servers->smtp, .provider = refined},
      .display_name = display_name,
      .history_depth = in.history_depth,
      .credential = oauth_credential(*tokens),
      // A user switch during the browser wait must not put the account into the new user's data.
      .expected_user_id = running->user_id,
  };
  co_return finish_account_connect(host, request, events);
}

}  // namespace tevra
