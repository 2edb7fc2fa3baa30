/*
 * Supplies the OAuth settings for Outlook and Google sign-in and, once tokens have been obtained,
 * turns them into a connected calendar account. Finishing a connection fetches the profile, then
 * the calendar list, then stores the tokens and returns the account as JSON. Storage comes last,
 * so a failed or unreadable provider answer leaves no new tokens in the keychain. Client ids come
 * from the app configuration, and provider addresses from the endpoints passed in.
 */
#include "calendar/connect.h"

#include "calendar/connect_pages.h"
#include "calendar/provider_http.h"
#include "calendar/secrets.h"
#include "shared/app_state.h"

namespace tevra::calendar {

namespace {

// Gives both providers the same result shape, so callers can read it without knowing which one was
// connected.
Json connect_result(const std::string& account_id, const std::string& email, const std::string& display_name,
                    Json calendars) {
  Json out = Json::object();
  out["accountId"] = account_id;
  out["email"] = email;
  out["displayName"] = display_name;
  out["calendars"] = std::move(calendars);
  return out;
}

}  // namespace

// Fails before any sign-in starts when no client id is configured; the error names the setting to
// supply.
Result<OAuthFlowClient> outlook_flow_client(const AppState& state, const CalendarEndpoints& endpoints) {
  if (!state.config.calendar_microsoft_client_id) {
    return fail("missing_microsoft_client_id:set TEVRA_CALENDAR_MICROSOFT_CLIENT_ID");
  }
  return OAuthFlowClient{endpoints.oauth.microsoft_authorization,
                         endpoints.oauth.microsoft_token,
                         *state.config.calendar_microsoft_client_id,
                         std::nullopt,
                         {"offline_access", "User.Read", "Calendars.Read"},
                         "Calendar"};
}

Result<OAuthFlowClient> google_flow_client(const AppState& state, const CalendarEndpoints& endpoints) {
  if (!state.config.calendar_google_client_id) {
    return fail("missing_google_client_id:set TEVRA_CALENDAR_GOOGLE_CLIENT_ID");
  }
  return OAuthFlowClient{endpoints.oauth.google_authorization,
                         endpoints.oauth.google_token,
                         *state.config.calendar_google_client_id,
                         state.config.calendar_google_client_secret,
                         {"openid", "email", "profile", "https://www.googleapis.com/auth/calendar.readonly",
                          "https://www.googleapis.com/auth/calendar.events"},
                         "Calendar"};
}

Result<Json> outlook_finish_connect(AppState& state, const CalendarEndpoints& endpoints,
                                    const OAuthTokenResponse& tokens) {
  const std::string& token = tokens.access_token;
  auto me_answer = TRY(api_get_json(endpoints.graph_base + "/me?$select=displayName,mail,userPrincipalName", token,
                                    "microsoft_me"));
  // Must precede the calendar step, because the e-mail address goes into read_outlook_calendars
  // and into the account id.
  auto me = TRY(read_outlook_me(me_answer));
  auto list = TRY(api_get_json(endpoints.graph_base + "/me/calendars?$select=id,name,hexColor", token,
                               "microsoft_calendars"));
  Json calendars = TRY(read_outlook_calendars(list, me.email));
  // Derived from the address alone, so connecting the same mailbox again yields the same id.
  std::string account_id = "outlook:" + me.email;
  // The provider name here is "microsoft" although the id starts with "outlook:"; code that looks
  // the tokens up needs both spellings. A failed write fails the whole connection.
  TRY(store_calendar_tokens(state.config.keychain_service, "microsoft", calendar_owner_id(state), account_id, tokens));
  return connect_result(account_id, me.email, me.display_name, std::move(calendars));
}

Result<Json> google_finish_connect(AppState& state, const CalendarEndpoints& endpoints,
                                   const OAuthTokenResponse& tokens) {
  const std::string& token = tokens.access_token;
  auto info = TRY(api_get_json(endpoints.oauth.google_userinfo, token, "google_userinfo"));
  auto me = TRY(read_google_userinfo(info));
  auto list = TRY(api_get_json(endpoints.google_api + "/calendar/v3/users/me/calendarList", token,
                               "google_calendars"));
  Json calendars = TRY(read_google_calendars(list, me.email));
  std::string account_id = "google:" + me.email;
  TRY(store_calendar_tokens(state.config.keychain_service, "google", calendar_owner_id(state), account_id, tokens));
  return connect_result(account_id, me.email, me.display_name, std::move(calendars));
}

}  // namespace tevra::calendar
