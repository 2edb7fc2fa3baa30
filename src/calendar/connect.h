#pragma once
// Connecting Outlook and Google calendar accounts: the sign-in settings, then (after the browser
// sign-in) the identity and calendar list, and the tokens stored under the current owner.
#include <string>
#include <string_view>

#include "calendar/endpoints.h"
#include "mail/auth/oauth_tokens.h"
#include "util/json.h"
#include "util/result.h"

namespace tevra {
struct AppState;
}

namespace tevra::calendar {

// Errors "missing_microsoft_client_id:set TEVRA_CALENDAR_MICROSOFT_CLIENT_ID" and
// "missing_google_client_id:set TEVRA_CALENDAR_GOOGLE_CLIENT_ID".
[[nodiscard]] Result<OAuthFlowClient> outlook_flow_client(const AppState& state, const CalendarEndpoints& endpoints);
[[nodiscard]] Result<OAuthFlowClient> google_flow_client(const AppState& state, const CalendarEndpoints& endpoints);

// Blocking; answers {accountId, email, displayName, calendars: [{id, name, color}]}.
[[nodiscard]] Result<Json> outlook_finish_connect(AppState& state, const CalendarEndpoints& endpoints,
                                                  const OAuthTokenResponse& tokens);
[[nodiscard]] Result<Json> google_finish_connect(AppState& state, const CalendarEndpoints& endpoints,
                                                 const OAuthTokenResponse& tokens);

}  // namespace tevra::calendar
