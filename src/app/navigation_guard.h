#pragma once
// The navigation guard: every navigation of every webview passes through it. http(s) targets
// are allowed only on the page's own host; other schemes (the page's own, about, data, blob,
// mailto, file) pass.
#include <string>
#include <string_view>

namespace tevra {

// The fixed host of the page's own origin for http(s) targets.
inline constexpr std::string_view kOwnOriginHost = "tevra.localhost";

enum class Navigation { Allow, Deny };

// Decides one target URL; a denial writes "[navigation-guard] blocked <url without query and fragment>".
[[nodiscard]] Navigation navigation_decision(std::string_view url);

// The same decision without the stderr line.
[[nodiscard]] Navigation decide_navigation(std::string_view url);

// `url` without its query and fragment (and user info), for logging.
[[nodiscard]] std::string url_for_log(std::string_view url);

}  // namespace tevra
