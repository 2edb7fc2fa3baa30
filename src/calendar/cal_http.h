#pragma once
// The request routine of the ICS and CalDAV commands: it follows redirects itself so every hop
// is checked (HTTPS only, credentials only to the account's site), and bounds the answer size.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "calendar/cal_url.h"
#include "util/result.h"

namespace tevra::calendar {

inline constexpr std::size_t kCalendarBodyLimit = 33'554'432;
inline constexpr int kCalendarMaxRequests = 6;

// Settings of one command's requests. Every request is bounded in time.
struct CalendarHttpClient {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{120'000};
  std::optional<std::string> ca_file;  // tests: trust a loopback peer's certificate
};

// The process-wide defaults; tests may change them for the commands.
[[nodiscard]] Result<CalendarHttpClient> build_calendar_http_client();
void set_calendar_http_defaults(CalendarHttpClient client);

struct CaldavAuth {
  std::string host;
  std::string username;
  std::string password;
};

struct CalendarResponse {
  std::uint16_t status = 0;
  CalUrl final_url;
  std::string body;
};

struct CaldavRequest {
  std::string method = "GET";
  CalUrl url;
  std::optional<CaldavAuth> auth;
  std::optional<std::string> depth;
  std::optional<std::string> body;
};

// Blocking. Errors: "caldav_too_many_redirects", "caldav_insecure_url:https_required",
// "caldav_bad_method:…", "caldav_request_failed:…", "caldav_redirect_without_location",
// "caldav_redirect_invalid:…", "caldav_response_too_large:<declared length>",
// "caldav_response_too_large:over_33554432", "caldav_body_read_failed:…".
[[nodiscard]] Result<CalendarResponse> caldav_request(const CalendarHttpClient& client, const CaldavRequest& request);

// "Basic " and base64 of "user:password".
[[nodiscard]] std::string basic_authorization(std::string_view username, std::string_view password);

}  // namespace tevra::calendar
