// libFuzzer target for the Google answers a calendar connect reads: the OpenID user info and the
// calendar list. Built and run by scripts/run-fuzz.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "calendar/connect_pages.h"
#include "util/json_read.h"

using namespace tevra;
using namespace tevra::calendar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json(text);
  if (!parsed) return 0;
  if (auto me = read_google_userinfo(*parsed)) (void)read_google_calendars(*parsed, me->email);
  (void)read_google_calendars(*parsed, "a@b.example");
  return 0;
}
