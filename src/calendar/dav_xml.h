#pragma once
// Reading the WebDAV/CalDAV multistatus answers. Parsing is strict and offline: no DTD, no
// entity expansion, no network. A body that does not parse is a document in which nothing is found.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/cal_url.h"

namespace tevra::calendar {

inline constexpr std::string_view kDavNs = "DAV:";
inline constexpr std::string_view kCaldavNs = "urn:ietf:params:xml:ns:caldav";
inline constexpr std::string_view kAppleIcalNs = "http://apple.com/ns/ical/";

// The deepest element nesting read; deeper answers are refused as a whole.
inline constexpr int kDavMaxDepth = 256;

// Why a body is not read as a document.
enum class DavRefusal {
  None,          // it is read
  NotXml,        // not well-formed (an HTML page, plain text, nothing)
  DocumentType,  // it declares a document type
  TooDeep,       // elements nested deeper than kDavMaxDepth
};

struct CaldavCalendar {
  std::string url;
  std::string name;
  std::optional<std::string> color;
};

struct ReportItem {
  std::string url;
  std::string etag;
  std::string data;
};

// The href of current-user-principal, else of principal-URL.
[[nodiscard]] std::optional<std::string> find_principal_href(std::string_view body);
// The href of calendar-home-set.
[[nodiscard]] std::optional<std::string> find_calendar_home(std::string_view body);
// The event calendars of a Depth 1 listing, hrefs resolved against `base`; entries off the site
// of `server_host` are dropped.
[[nodiscard]] std::vector<CaldavCalendar> parse_calendar_listing(std::string_view body, const CalUrl& base,
                                                                 std::string_view server_host);
// Why `body` is not read; None when it is.
[[nodiscard]] DavRefusal dav_refusal(std::string_view body);
// The items of a calendar-query answer, in document order.
[[nodiscard]] std::vector<ReportItem> parse_caldav_report(std::string_view body, const CalUrl& base);

}  // namespace tevra::calendar
