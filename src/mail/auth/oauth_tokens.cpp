/*
 * Obtains and renews OAuth access tokens over HTTP and turns sign-in failures into account error
 * texts. A first sign-in goes through exchange_auth_code, which runs the loopback listener and
 * then redeems the code it returns; later renewals go from build_mail_oauth_client through
 * refresh_mail_token to refresh_oauth_token. Both paths build their POST with token_post and read
 * a 2xx answer with parse_token_response. Failure texts start with fixed prefixes, and
 * classify_oauth_error matches two of them, so a prefix changed in one place must be changed in
 * the other.
 */
#include "mail/auth/oauth_tokens.h"

#include "net/http/http_client.h"
#include "util/json_read.h"

namespace tevra {

namespace {

// Merges several lambdas into one callable by inheriting their call operators, so std::visit can
// pick a handler by the alternative's type. A variant alternative that no handler accepts fails to
// compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without aggregate deduction (the clang of the fuzz builds).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Token requests are small; a provider that does not answer in this time is treated as down.
http::Request token_post(std::string_view endpoint, const http::Pairs& form) {
  // The credentials travel form-encoded in the body, not in the URL. The 10 seconds for connecting
  // count within the 30 seconds for the whole request, and an answer is capped at 1 MiB.
  http::Request r;
  r.method = "POST";
  r.url = std::string(endpoint);
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.body = http::form_encode(form);
  r.connect_timeout = std::chrono::seconds(10);
  r.total_timeout = std::chrono::seconds(30);
  r.max_response_bytes = 1024 * 1024;
  return r;
}

Result<OAuthTokenResponse> read_token_response(const Json& v) {
  // The 5 is the number of fields read below. access_token is the one required field; an answer
  // without it fails here and the error is passed up by TRY.
  auto r = TRY(FieldReader::open(v, "OAuthTokenResponse", 5));
  OAuthTokenResponse out;
  out.access_token = TRY(r.text("access_token"));
  out.refresh_token = TRY(r.opt_text("refresh_token"));
  out.expires_in = TRY(r.opt_i64("expires_in"));
  out.token_type = TRY(r.opt_text("token_type"));
  out.scope = TRY(r.opt_text("scope"));
  return out;
}

}  // namespace

OAuthEndpoints OAuthEndpoints::production() {
  // Filled by position: Google authorization, token and userinfo, then Microsoft authorization and
  // token. The members are all strings, so a swapped pair would still compile and send requests to
  // the wrong endpoint.
  return {"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
          "https://openidconnect.googleapis.com/v1/userinfo",
          "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
          "https://login.microsoftonline.com/common/oauth2/v2.0/token"};
}

OAuthEndpoints OAuthEndpoints::at(std::string_view origin) {
  // The paths begin with a slash, so the origin must not end with one. Google's "/token" and
  // Microsoft's "/common/oauth2/v2.0/token" stay distinct, which lets one server play both
  // providers.
  std::string o(origin);
  return {o + "/o/oauth2/v2/auth", o + "/token", o + "/v1/userinfo", o + "/common/oauth2/v2.0/authorize",
          o + "/common/oauth2/v2.0/token"};
}

Result<OAuthTokenResponse> parse_token_response(std::string_view text) {
  auto json = TRY(parse_json(text));
  return read_token_response(json);
}

Result<OAuthTokenResponse> exchange_auth_code(const OAuthFlowClient& client, const LoopbackOptions& options) {
  // 64 random bytes become 86 base64url characters, within the 43 to 128 that PKCE allows for a
  // verifier.
  std::string verifier = random_urlsafe_token(64);
  // The browser request carries just the challenge. The verifier itself is first sent with the
  // code below, which proves that both requests come from the same program.
  LoopbackAuthorization auth{client.authorization_endpoint, client.client_id, client.scopes,
                             pkce_challenge(verifier), client.page_label};
  auto callback = TRY(run_loopback_authorization(auth, options));

  // The redirect URI has to equal the one in the authorization request, so it is taken from the
  // callback result and not built again.
  http::Pairs form = {{"client_id", client.client_id},
                      {"grant_type", "authorization_code"},
                      {"code", callback.code},
                      {"redirect_uri", callback.redirect_uri},
                      {"code_verifier", verifier}};
  // The field is left out entirely when no secret is configured; an empty value would not mean the
  // same to a provider.
  if (client.client_secret) form.emplace_back("client_secret", *client.client_secret);
  auto response = http::send(token_post(client.token_endpoint, form));
  std::fill(verifier.begin(), verifier.end(), '\0');
  if (!response) return fail("oauth_token_request_failed:" + response.error());
  if (response->status >= 200 && response->status <= 299) {
    auto parsed = parse_token_response(response->body);
    if (!parsed) return fail("oauth_token_parse_failed:" + parsed.error());
    return parsed;
  }
  // The body is kept in the text because classify_oauth_error searches it for the provider's error
  // codes.
  return fail("oauth_token_exchange_failed:" + response->body);
}

std::expected<OAuthTokenResponse, RefreshError> refresh_oauth_token(std::string_view token_endpoint,
                                                                   std::string_view client_id,
                                                                   std::string_view refresh_token,
                                                                   const std::optional<std::string>& client_secret,
                                                                   const std::optional<std::string>& scope) {
  http::Pairs form = {{"client_id", std::string(client_id)},
                      {"grant_type", "refresh_token"},
                      {"refresh_token", std::string(refresh_token)}};
  // Secret and scope are sent when present. Without a scope field the provider keeps the scope of
  // the original grant.
  if (client_secret) form.emplace_back("client_secret", *client_secret);
  if (scope) form.emplace_back("scope", *scope);
  auto response = http::send(token_post(token_endpoint, form));
  if (!response) return std::unexpected(RefreshError("oauth_refresh_request_failed:" + response.error()));
  if (response->status >= 200 && response->status <= 299) {
    auto parsed = parse_token_response(response->body);
    if (!parsed) return std::unexpected(RefreshError("oauth_refresh_parse_failed:" + parsed.error()));
    return std::move(*parsed);
  }
  // The body is searched as plain text, so the code is found even when the answer is not valid
  // JSON. This is the one failure reported as InvalidGrant; the others stay texts, which load in
  // the session code treats as transient.
  if (response->body.find("invalid_grant") != std::string::npos) return std::unexpected(RefreshError(InvalidGrant{}));
  // A 503, for example, gives "oauth_refresh_failed:503 ", then the reason phrase, a colon and the
  // body.
  return std::unexpected(RefreshError("oauth_refresh_failed:" + std::to_string(response->status) + " " +
                                      http::reason_phrase(response->status) + ":" + response->body));
}

std::optional<MailOAuthClient> build_mail_oauth_client(Provider provider, const MailAuthConfig& config,
                                                       const OAuthEndpoints& endpoints) {
  if (is_google(provider)) {
    // A missing client id yields no client, which oauth_access_token later reports as
    // "no_oauth_client".
    if (!config.google_client_id) return std::nullopt;
    return MailOAuthClient{endpoints.google_token, *config.google_client_id, config.google_client_secret,
                           std::nullopt};
  }
  if (provider == Provider::Outlook) {
    if (!config.microsoft_client_id) return std::nullopt;
    // Outlook gets no client secret but an explicit scope: the IMAP and SMTP permissions, plus
    // offline_access, which asks for a refresh token.
    return MailOAuthClient{endpoints.microsoft_token, *config.microsoft_client_id, std::nullopt,
                           "offline_access " + std::string(kOutlookImapScope) + " " + std::string(kOutlookSmtpScope)};
  }
  return std::nullopt;
}

std::expected<RefreshedTokens, RefreshError> refresh_mail_token(const MailOAuthClient& client,
                                                                std::string_view refresh_token) {
  auto r = refresh_oauth_token(client.token_endpoint, client.client_id, refresh_token, client.client_secret,
                               client.scope);
  if (!r) return std::unexpected(r.error());
  // Token type and scope are dropped here. An absent refresh token is passed on as absent, and the
  // caller decides what that means.
  return RefreshedTokens{std::move(r->access_token), std::move(r->refresh_token), r->expires_in};
}

std::string classify_oauth_error(Provider provider, std::string_view text) {
  constexpr std::string_view kProvider = "oauth_provider_error:";
  constexpr std::string_view kExchange = "oauth_token_exchange_failed:";
  std::string_view detail;
  if (text.starts_with(kProvider)) {
    detail = text.substr(kProvider.size());
  } else if (text.starts_with(kExchange)) {
    detail = text.substr(kExchange.size());
  } else {
    // Texts with another prefix, such as "oauth_callback_timeout", are returned unchanged.
    return std::string(text);
  }
  auto contains = [&](std::string_view s) { return detail.find(s) != std::string_view::npos; };
  // The fallback when no known code is found, and also for providers other than Google and
  // Outlook. It keeps the detail without its prefix.
  ReauthReason reason = ReauthTransient{std::string(detail)};
  if (is_google(provider)) {
    // The first match wins, so the administrator cases come before invalid_grant.
    // "oauth_provider_error:access_denied" ends as "admin_consent_required:access_denied".
    if (contains("admin_policy_enforced")) {
      reason = ReauthAdminConsent{"admin_policy_enforced"};
    } else if (contains("org_internal")) {
      reason = ReauthAdminConsent{"org_internal"};
    } else if (contains("access_denied")) {
      reason = ReauthAdminConsent{"access_denied"};
    } else if (contains("invalid_grant")) {
      reason = ReauthReconnect{};
    }
  } else if (provider == Provider::Outlook) {
    // A Microsoft body can hold both invalid_grant and a specific AADSTS code. With AADSTS65001 in
    // it the answer is admin consent; testing invalid_grant first would ask the user to reconnect
    // instead.
    if (contains("AADSTS65001")) {
      reason = ReauthAdminConsent{"AADSTS65001"};
    } else if (contains("AADSTS90094")) {
      reason = ReauthAdminConsent{"AADSTS90094"};
    } else if (contains("AADSTS90095")) {
      reason = ReauthAdminConsent{"AADSTS90095"};
    } else if (contains("invalid_grant") || contains("AADSTS70008") || contains("AADSTS50173")) {
      reason = ReauthReconnect{};
    }
  }
  return reauth_reason_text(reason);
}

std::string reauth_reason_text(const ReauthReason& reason) {
  return std::visit(Overloaded{[](const ReauthReconnect&) { return std::string("account_reauth_required"); },
                               [](const ReauthAdminConsent& a) { return "admin_consent_required:" + a.provider_code; },
                               [](const ReauthMissingSecret&) { return std::string("account_secret_missing"); },
                               [](const ReauthTransient& t) { return "auth_transient:" + t.detail; }},
                    reason);
}

}  // namespace tevra
