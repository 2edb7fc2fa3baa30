#pragma once
// Hands the Google calendar tokens of a connected account to the cloud backend, which serves
// the user's booking pages with them.
#include <string_view>

#include "calendar/endpoints.h"
#include "util/result.h"

namespace tevra {
struct AppState;
}

namespace tevra::calendar {

// Blocking. Errors: "sign_in_required", the token-refresh texts, "google_calendar_not_connected",
// "google_calendar_needs_reconnect", "integration_supabase_url_invalid:…",
// "integration_supabase_request_failed:…", "integration_supabase_upsert_failed:<body>".
[[nodiscard]] Status publish_booking_token(AppState& state, const CalendarEndpoints& endpoints,
                                           std::string_view account_id);

}  // namespace tevra::calendar
