#pragma once
// Sender avatars: the contact photo, the sender domain's cached logo or the
// initials, in that order of preference.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mail/store/mail_store.h"

namespace tevra {

struct AvatarView {
  enum class Kind : std::uint8_t { Contact, Logo, Initials };
  Kind kind = Kind::Initials;
  std::string value;  // the photo address, the logo's data URL or the initials
};

struct AvatarRequest {
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> contact_photo;
};

// Up to two leading alphanumeric characters of the name's (else the address's)
// pieces, upper-cased; "?" when there are none.
[[nodiscard]] std::string avatar_initials(const std::optional<std::string>& name, std::string_view email);
// The lower-cased domain after the last "@" when it is a valid host name (no
// dotted IPv4 address); none otherwise.
[[nodiscard]] std::optional<std::string> sender_domain(std::string_view email);
[[nodiscard]] bool is_free_mail_domain(std::string_view domain);
[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] std::string avatar_data_url(std::string_view media_type, std::string_view bytes);

// "invalid_input" for an email over 320 bytes or a name over 512 bytes.
[[nodiscard]] bool avatar_request_valid(const AvatarRequest& request);
// The photo address when it is usable: 8..2048 bytes, https, not blank.
[[nodiscard]] std::optional<std::string> usable_contact_photo(const std::optional<std::string>& photo);

struct CachedAvatar {
  std::string kind;                 // media type or "none"
  std::optional<std::string> data;  // NULL for a cached miss
  std::int64_t fetched_at_ms = 0;
};
// None when there is no row or the lookup fails.
[[nodiscard]] std::optional<CachedAvatar> lookup_avatar(MailStore& store, std::string_view domain);
[[nodiscard]] StoreResult<void> upsert_avatar(MailStore& store, std::string_view domain, std::string_view kind,
                                              const std::optional<std::string>& data, std::int64_t fetched_at_ms);

// A fetched logo: its media type and bytes.
struct FetchedLogo {
  std::string media_type;
  std::string bytes;
};
// Fetches the logo of a domain over the guarded HTTPS client; none when no
// URL gave an acceptable image. Unset: no client, so no logo and no cache write.
using LogoFetcher = std::function<std::optional<FetchedLogo>(const std::string& domain)>;

// The avatar for a validated request; never fails.
[[nodiscard]] AvatarView resolve_avatar(MailStore& store, const AvatarRequest& request, bool sender_logos,
                                        const LogoFetcher& fetch_logo, std::int64_t now_ms);

}  // namespace tevra
