#pragma once
// The iCalendar REPLY to an invitation and the draft that carries it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mail/drafts/draft_doc.h"
#include "mail/invite/ics_parse.h"
#include "util/result.h"

namespace tevra {

enum class RsvpAnswer { Accept, Maybe, Decline };

[[nodiscard]] std::optional<RsvpAnswer> parse_rsvp_answer(std::string_view text);
[[nodiscard]] std::string_view rsvp_partstat(RsvpAnswer answer);

inline constexpr const char* kInviteNotRsvpable = "invite_not_rsvpable";

// Every value that goes into the reply is safe to copy; else "invite_not_rsvpable".
[[nodiscard]] Status check_rsvp_safe(const Invite& invite, std::string_view account_address);

// The REPLY text (CR LF line ends, folded at 75 bytes), DTSTAMP from now_ms.
[[nodiscard]] std::string build_rsvp_reply(const Invite& invite, RsvpAnswer answer, std::string_view account_address,
                                           std::int64_t now_ms);

// The draft addressed to the organizer; header values lose any control characters.
[[nodiscard]] DraftDoc build_rsvp_draft(const Invite& invite, RsvpAnswer answer, std::string_view account_address,
                                        const std::optional<std::string>& message_id, std::string calendar_reply);

[[nodiscard]] std::string ics_escape_text(std::string_view text);
[[nodiscard]] std::string ics_param_value(std::string_view text);
[[nodiscard]] std::string ics_date_line(const Invite& invite, std::string_view name, std::string_view value);
// Joins the lines with CR LF, folding each at 75 bytes without splitting a character.
[[nodiscard]] std::string fold_ics_lines(const std::vector<std::string>& lines);

}  // namespace tevra
