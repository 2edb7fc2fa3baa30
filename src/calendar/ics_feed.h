#pragma once
// Subscribed ICS feeds: the address is kept in the credential store under a feed id; the feed's
// text is fetched on demand and answered as it came once it reads as a whole calendar.
#include <string>
#include <string_view>

#include "util/result.h"

namespace tevra {
struct AppState;
}

namespace tevra::calendar {

// The feed id (16 characters).
[[nodiscard]] Result<std::string> ics_save_feed(AppState& state, std::string_view url);
// The feed's current text; "ics_fetch_failed:<status>" for an error status, and
// "ics_fetch_failed:<cause>" (check_ics_feed) for a text that is not a whole calendar.
[[nodiscard]] Result<std::string> ics_fetch(AppState& state, std::string_view feed_id);
[[nodiscard]] Status ics_delete_feed(AppState& state, std::string_view feed_id);

}  // namespace tevra::calendar
