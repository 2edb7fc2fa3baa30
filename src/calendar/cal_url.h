#pragma once
// Absolute URLs of calendar servers and feeds: parsing, resolving references, and the address
// policy shared by ICS and CalDAV (HTTPS only, same registrable domain for credentials).
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tevra::calendar {

// A parsed absolute URL; `text` is its serialisation.
struct CalUrl {
  std::string text;
  std::string scheme;  // lower case
  std::string host;    // lower case, empty when the URL has none
};

// Parses an absolute URL. Errors describe why ("malformed input", "no scheme" …).
[[nodiscard]] Result<CalUrl> parse_url(std::string_view text);
// Resolves a reference (absolute, absolute path, relative path, query) against a base.
// An empty reference is the base without its fragment.
[[nodiscard]] Result<CalUrl> resolve_url(const CalUrl& base, std::string_view reference);

// A typed address as an https URL. Errors: "caldav_url_empty", "caldav_insecure_url:https_required",
// "caldav_url_invalid:<why>".
[[nodiscard]] Result<CalUrl> normalize_calendar_url(std::string_view input);

// Same host text, or the same registrable domain by the public-suffix list; IP addresses only
// match themselves.
[[nodiscard]] bool same_registrable_domain(std::string_view a, std::string_view b);
// The URL's host is on the same site as `host`; false for URLs without host or that don't parse.
[[nodiscard]] bool same_site(std::string_view host, const CalUrl& url);
[[nodiscard]] bool same_site(std::string_view host, std::string_view url);

// Keeps A-Z a-z 0-9 - . _ ~ and writes every other byte as %XX (upper-case hex).
[[nodiscard]] std::string percent_encode_segment(std::string_view text);

}  // namespace tevra::calendar
