#pragma once
// The one-click unsubscribe request (RFC 8058) over the guarded HTTPS client: the form body
// "List-Unsubscribe=One-Click" POSTed to the list's address, public hosts only.
#include "mail/safe_http/safe_http.h"
#include "mail/unsubscribe/unsubscribe_run.h"

namespace tevra {

inline constexpr std::string_view kOneClickBody = "List-Unsubscribe=One-Click";

// The program passes no rules; tests allow their loopback fake.
[[nodiscard]] OneClickPoster make_one_click_poster(safe_http::GuardRules rules = {});

}  // namespace tevra
