// libFuzzer target for CalDAV multistatus answers (libxml2, no DTD, no network).
// Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "calendar/dav_xml.h"

using namespace tevra;
using namespace tevra::calendar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static const Result<CalUrl> base = parse_url("https://cal.example.org/dav/user/");
  (void)find_principal_href(body);
  (void)find_calendar_home(body);
  (void)refusal_text(dav_refusal(body));
  if (base) {
    // A refusal and a listing or report never come together.
    if (auto listed = parse_calendar_listing(body, *base, "cal.example.org")) {
      for (const auto& c : *listed) (void)c.url.size();
    } else if (listed.error() == DavRefusal::None) {
      __builtin_trap();
    }
    if (auto items = parse_caldav_report(body, *base)) {
      for (const auto& item : *items) (void)item.data.size();
    } else if (items.error() == DavRefusal::None) {
      __builtin_trap();
    }
  }
  return 0;
}
