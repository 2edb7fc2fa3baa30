#pragma once
// A sender domain's logo from its own web server, through the guarded client.
#include <optional>
#include <string>
#include <string_view>

#include "mail/avatars/avatar.h"

namespace tevra {

inline constexpr std::size_t kLogoMaxBytes = 65536;

// The Content-Type value reduced to a lower-case media type; empty when the
// value holds anything but visible ASCII and tabs.
[[nodiscard]] std::string logo_media_type(std::string_view content_type);
[[nodiscard]] bool is_logo_media_type(std::string_view media_type);

// Tries https://<domain>/apple-touch-icon.png, then /favicon.ico. Blocking.
[[nodiscard]] std::optional<FetchedLogo> fetch_domain_logo(const std::string& domain);

}  // namespace tevra
