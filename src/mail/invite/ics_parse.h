#pragma once
// Reading the first event of an iCalendar text into an invitation record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra {

struct InviteParty {
  std::string email;
  std::optional<std::string> name;
  std::optional<std::string> partstat;
};

struct Invite {
  std::string summary;
  std::vector<InviteParty> attendees;
  std::optional<std::string> method;
  std::optional<std::string> uid;
  std::optional<std::string> location;
  std::optional<std::string> description;
  std::optional<std::string> dtstart;
  std::optional<std::string> dtend;
  std::optional<std::string> tzid;
  std::optional<InviteParty> organizer;
  std::int64_t sequence = 0;
  bool all_day = false;
  bool rsvpable = false;
  bool cancelled = false;
  bool unsafe = false;  // some value can't be copied safely into a reply
};

// Calendar parts above this size are not read.
inline constexpr std::uint64_t kMaxInviteBytes = 1'048'576;

// None when the text has no VEVENT.
[[nodiscard]] std::optional<Invite> parse_invite(std::string_view text);

// C0 controls, DEL and C1 controls (U+0080..U+009F) removed.
[[nodiscard]] std::string strip_control_chars(std::string_view text);
[[nodiscard]] bool has_control_chars(std::string_view text);
// 1 to 16 bytes of ASCII digits, "T" and "Z".
[[nodiscard]] bool is_ics_datetime(std::string_view text);
[[nodiscard]] bool is_valid_address(std::string_view text);
[[nodiscard]] std::string ics_unescape_text(std::string_view text);

}  // namespace tevra
