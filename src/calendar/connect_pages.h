#pragma once
// The answers read while connecting an Outlook or Google calendar account, taken apart without
// the network: who signed in, and the account's calendars as the page receives them.
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace tevra::calendar {

struct AccountIdentity {
  std::string email;
  std::string display_name;
};

// Graph's /me: "microsoft_me_parse_failed:<why>" or "microsoft_me_missing_email".
[[nodiscard]] Result<AccountIdentity> read_outlook_me(const Json& me);
// Graph's calendar list as [{id, name, color}] under the account of `email`;
// "microsoft_calendars_parse_failed:<why>".
[[nodiscard]] Result<Json> read_outlook_calendars(const Json& list, const std::string& email);

// Google's user info: "google_userinfo_parse_failed:<why>" or "google_userinfo_missing_email".
[[nodiscard]] Result<AccountIdentity> read_google_userinfo(const Json& info);
// Google's calendar list as [{id, name, color}]; "google_calendars_parse_failed:<why>".
[[nodiscard]] Result<Json> read_google_calendars(const Json& list, const std::string& email);

}  // namespace tevra::calendar
