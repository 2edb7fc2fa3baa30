/*
 * Keeps one process-wide set of endpoints behind a mutex, production at first and replaceable at
 * run time. Readers get a copy, so a later replacement leaves theirs unchanged.
 */
#include "calendar/endpoints.h"

#include <mutex>

namespace tevra::calendar {

namespace {
std::mutex g_mutex;
// Call with g_mutex held, since the reference leads to the shared object.
CalendarEndpoints& current() {
  static CalendarEndpoints endpoints = CalendarEndpoints::production();
  return endpoints;
}
}  // namespace

CalendarEndpoints CalendarEndpoints::production() {
  return {OAuthEndpoints::production(), "https://graph.microsoft.com/v1.0", "https://www.googleapis.com"};
}

CalendarEndpoints CalendarEndpoints::at(std::string_view origin) {
  std::string o(origin);
  return {OAuthEndpoints::at(origin), o + "/v1.0", o};
}

CalendarEndpoints calendar_endpoints() {
  std::lock_guard lock(g_mutex);
  return current();
}

void set_calendar_endpoints(CalendarEndpoints endpoints) {
  std::lock_guard lock(g_mutex);
  current() = std::move(endpoints);
}

}  // namespace tevra::calendar
