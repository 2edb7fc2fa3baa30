// The provider-facing services of OAuth connect.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mail/accounts/connect_oauth.h"
#include "mail/auth/oauth_tokens.h"
#include "net/http/http_client.h"
#include "util/json_read.h"
#include "util/spawn.h"

namespace tevra {

namespace asio = boost::asio;

namespace {

// Google's scope for IMAP and SMTP access to the mailbox.
constexpr std::string_view kGoogleMailScope = "https://mail.google.com/";

OAuthFlowClient flow_client(const OAuthServiceSettings& s, const OAuthClientChoice& choice) {
  if (choice.google) {
    return {s.google_authorization, s.google_token, choice.client_id, choice.client_secret,
            {std::string(kGoogleMailScope), "openid", "email"}, "Email"};
  }
  return {s.microsoft_authorization, s.microsoft_token, choice.client_id, std::nullopt,
          {"offline_access", std::string(kOutlookImapScope), std::string(kOutlookSmtpScope)}, "Email"};
}

Result<GoogleUser> read_google_user(const std::string& body) {
  auto value = TRY(parse_json(body));
  if (!value.is_object()) return fail(invalid_type(value, "struct GoogleUser"));
  GoogleUser user;
  for (auto [key, field] : {std::pair{"email", &user.email}, std::pair{"name", &user.name}}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(invalid_type(*it, "a string"));
    *field = it->get<std::string>();
  }
  return user;
}

Result<GoogleUser> fetch_google_user(const OAuthServiceSettings& s, const std::string& token) {
  http::Request request;
  request.url = s.google_userinfo;
  request.bearer_token = token;
  request.ca_file = s.ca_file;
  auto response = http::send(request);
  if (!response) return fail("google_userinfo_request_failed:" + response.error());
  // The body is read whatever the status: an error object simply has no email.
  auto user = read_google_user(response->body);
  if (!user) return fail("google_userinfo_parse_failed:" + user.error());
  return user;
}

}  // namespace

OAuthServiceSettings production_oauth_settings(std::function<Status(std::string_view)> open_browser,
                                               asio::thread_pool& blocking) {
  auto endpoints = OAuthEndpoints::production();
  OAuthServiceSettings s;
  s.open_browser = std::move(open_browser);
  s.blocking = &blocking;
  s.google_authorization = endpoints.google_authorization;
  s.google_token = endpoints.google_token;
  s.google_userinfo = endpoints.google_userinfo;
  s.microsoft_authorization = endpoints.microsoft_authorization;
  s.microsoft_token = endpoints.microsoft_token;
  return s;
}

OAuthConnectServices make_oauth_connect_services(OAuthServiceSettings settings) {
  auto shared = std::make_shared<OAuthServiceSettings>(std::move(settings));
  OAuthConnectServices services;
  // The loopback wait and the HTTPS requests block: they run on the blocking pool.
  services.exchange = [shared](OAuthClientChoice choice) -> asio::awaitable<Result<OAuthTokens>> {
    auto job = [shared, choice]() -> asio::awaitable<Result<OAuthTokens>> {
      LoopbackOptions options;
      options.open_browser = shared->open_browser;
      options.callback_wait = shared->callback_wait;
      auto tokens = exchange_auth_code(flow_client(*shared, choice), options);
      if (!tokens) co_return fail(classify_oauth_error(choice.provider, tokens.error()));
      co_return OAuthTokens{tokens->access_token, tokens->refresh_token, tokens->expires_in};
    };
    // Made before the co_await: g++ 12 mishandles temporaries inside one.
    auto on_pool = asio::co_spawn(*shared->blocking, std::move(job), uncancelled());
    auto result = co_await std::move(on_pool);
    co_return result;
  };
  services.google_user = [shared](std::string token) -> asio::awaitable<Result<GoogleUser>> {
    auto job = [shared, token]() -> asio::awaitable<Result<GoogleUser>> { co_return fetch_google_user(*shared, token); };
    auto on_pool = asio::co_spawn(*shared->blocking, std::move(job), uncancelled());
    auto result = co_await std::move(on_pool);
    co_return result;
  };
  return services;
}

}  // namespace tevra
