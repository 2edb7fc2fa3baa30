// libFuzzer target for iCalendar text: invitations as they arrive in mail, and the whole-calendar
// check of a fetched feed.
// Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "calendar/ics_check.h"
#include "mail/invite/ics_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tevra::parse_invite(text);
  (void)tevra::ics_unescape_text(text);
  (void)tevra::is_ics_datetime(text);
  (void)tevra::is_valid_address(text);
  (void)tevra::calendar::check_ics_feed(text);
  return 0;
}
