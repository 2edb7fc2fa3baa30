#pragma once
// Where the calendar providers are. The program uses the production hosts; tests point every
// base at a loopback fake.
#include <string>
#include <string_view>

#include "mail/auth/oauth_tokens.h"

namespace tevra::calendar {

struct CalendarEndpoints {
  OAuthEndpoints oauth;         // authorization, token and user-info endpoints
  std::string graph_base;       // "https://graph.microsoft.com/v1.0", no trailing "/"
  std::string google_api;       // "https://www.googleapis.com"

  [[nodiscard]] static CalendarEndpoints production();
  [[nodiscard]] static CalendarEndpoints at(std::string_view origin);
};

// The endpoints the commands use (production unless a test set others).
[[nodiscard]] CalendarEndpoints calendar_endpoints();
void set_calendar_endpoints(CalendarEndpoints endpoints);

}  // namespace tevra::calendar
