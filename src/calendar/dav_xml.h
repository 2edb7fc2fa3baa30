#pragma once
// Reading the WebDAV/CalDAV multistatus answers. Parsing is strict and offline: no DTD, no
// entity expansion, no network. A listing or report that is not a readable multistatus is refused
// with its cause, never read as an empty one; the lookups of single properties find nothing in it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/cal_url.h"
#include "util/result.h"

namespace tevra::calendar {

inline constexpr std::string_view kDavNs = "DAV:";
inline constexpr std::string_view kCaldavNs = "urn:ietf:params:xml:ns:caldav";
inline constexpr std::string_view kAppleIcalNs = "http://apple.com/ns/ical/";

// The deepest element nesting read; deeper answers are refused as a whole.
inline constexpr int kDavMaxDepth = 256;

// Why a body is not read as a document.
enum class DavRefusal {
  None,            // it is read
  Empty,           // nothing but white space
  NotXml,          // not well-formed (an HTML page, plain text, an answer cut short)
  DocumentType,    // it declares a document type
  TooDeep,         // elements nested deeper than kDavMaxDepth
  NotMultistatus,  // well-formed, but its root is not DAV:multistatus (an XHTML page)
};

// The cause as the error texts name it: "empty_body", "not_xml", "document_type_refused",
// "too_deep", "not_multistatus".
[[nodiscard]] std::string_view refusal_text(DavRefusal refusal);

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
// of `server_host` are dropped. A multistatus without responses is an empty listing.
[[nodiscard]] Result<std::vector<CaldavCalendar>, DavRefusal> parse_calendar_listing(std::string_view body,
                                                                                     const CalUrl& base,
                                                                                     std::string_view server_host);
// Why `body` is not read as a document; None when it is (whatever its root).
[[nodiscard]] DavRefusal dav_refusal(std::string_view body);
// The items of a calendar-query answer, in document order. A multistatus without responses is
// an empty report.
[[nodiscard]] Result<std::vector<ReportItem>, DavRefusal> parse_caldav_report(std::string_view body,
                                                                              const CalUrl& base);

}  // namespace tevra::calendar
