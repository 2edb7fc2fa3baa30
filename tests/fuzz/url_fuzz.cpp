// libFuzzer target for URL reading: absolute URLs and references, calendar
// addresses, the page's navigation guard and the guarded fetcher's gate. Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/navigation_guard.h"
#include "calendar/cal_url.h"
#include "mail/safe_http/safe_http.h"

using namespace tevra;
using namespace tevra::calendar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = parse_url(text)) {
    (void)resolve_url(*url, "../a/./b?q#f");
    (void)same_site("example.org", *url);
  }
  static const Result<CalUrl> base = parse_url("https://cal.example.org/dav/user/");
  if (base) (void)resolve_url(*base, text);
  (void)normalize_calendar_url(text);
  (void)same_registrable_domain(text, "example.org");
  (void)percent_encode_segment(text);
  (void)navigation_decision(text);
  (void)safe_http::check_fetch_url(text);
  (void)url_for_log(text);
  return 0;
}
