/*
 * Turns iCalendar text into one Invite record and supplies the text checks that go with it.
 * parse_invite takes logical lines from unfold_lines, splits each into name, parameters and value,
 * and fills the record from the first VEVENT. A bad UID, time or organizer doesn't stop the parse
 * but raises the unsafe flag, and rsvpable is worked out from all of this at the end. Lines
 * without a usable colon are skipped, and the result is none only when no VEVENT was opened.
 */
#include "mail/invite/ics_parse.h"

#include <algorithm>
#include <charconv>

#include "calendar/cal_http.h"
#include "util/text.h"

namespace tevra {
namespace {

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The search goes on after the inserted text, so a replacement isn't matched again: four
// backslashes become two, not one. `from` must not be empty, since an empty match is found at
// every position and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

struct Param {
  std::string key;
  std::string value;
};

// The first match wins when a parameter is repeated. Keys are upper-cased when stored, so `key`
// must be upper case too; the pointer is good only while `params` stays unchanged.
const std::string* first_param(const std::vector<Param>& params, std::string_view key) {
  for (const auto& p : params) {
    if (p.key == key) return &p.value;
  }
  return nullptr;
}

// A line starting with a space or tab continues the one before and loses just that one character:
// "SUMMARY:Team" followed by " lunch" gives "SUMMARY:Teamlunch". CR LF and a bare LF both end a
// line.
std::vector<std::string> unfold_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    auto line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (line.empty()) continue;
    if ((line.front() == ' ' || line.front() == '\t') && !lines.empty()) {
      lines.back().append(line.substr(1));
    } else {
      lines.emplace_back(line);
    }
  }
  return lines;
}

// None for a value with control characters or without a valid address. The mailto: prefix is
// optional and is recognised only in all lower or all upper case.
std::optional<InviteParty> parse_party(const std::vector<Param>& params, std::string_view value) {
  if (has_control_chars(value)) return std::nullopt;
  auto email = trim(value);
  if (email.size() > 6 && (email.starts_with("mailto:") || email.starts_with("MAILTO:"))) {
    email = trim(email.substr(7));
  }
  if (!is_valid_address(email)) return std::nullopt;
  InviteParty party{std::string(email), std::nullopt, std::nullopt};
  if (const auto* cn = first_param(params, "CN")) party.name = strip_control_chars(*cn);
  if (const auto* ps = first_param(params, "PARTSTAT")) party.partstat = ascii_upper(strip_control_chars(*ps));
  return party;
}

// Text that isn't wholly a number, or overflows 64 bits, counts as 0: "3x" gives 0, "+3" gives 3.
// The plus sign is removed first because from_chars doesn't accept one.
std::int64_t parse_sequence(std::string_view value) {
  auto v = trim(value);
  if (v.starts_with('+')) v.remove_prefix(1);
  std::int64_t out = 0;
  if (v.empty()) return 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc{} || end != v.data() + v.size()) return 0;
  return out;
}

bool atext(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

}  // namespace

bool has_control_chars(std::string_view text) { return strip_control_chars(text).size() != text.size(); }

// In UTF-8 a C1 control is 0xC2 followed by 0x80 to 0x9F, so both bytes go together; 0xC2 0xA0,
// the no-break space, stays. Tabs and line breaks are below 0x20 and are dropped too, so a caller
// that wants to keep line breaks must split the text first.
std::string strip_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool is_ics_datetime(std::string_view text) {
  if (text.empty() || text.size() > 16) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == 'T' || c == 'Z'; });
}

// Splits at the first @, so a second one lands in the domain and fails there. Empty pieces rule
// out "a..b@c" and a trailing dot, while a domain without dots is accepted. Colons, semicolons,
// quotes and line breaks pass in neither half, so a valid address can stand unescaped in a
// calendar line.
bool is_valid_address(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos) return false;
  const auto local = text.substr(0, at);
  const auto domain = text.substr(at + 1);
  if (local.empty() || local.size() > 64 || domain.empty() || domain.size() > 253) return false;
  auto pieces_ok = [](std::string_view s, auto ok) {
    std::size_t pos = 0;
    while (true) {
      const auto dot = s.find('.', pos);
      const auto piece = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
      if (piece.empty() || !std::all_of(piece.begin(), piece.end(), ok)) return false;
      if (dot == std::string_view::npos) return true;
      pos = dot + 1;
    }
  };
  return pieces_ok(local, atext) && pieces_ok(domain, [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
         });
}

std::string ics_unescape_text(std::string_view text) {
  std::string out(text);
  replace_all(out, "\\n", "\n");
  replace_all(out, "\\N", "\n");
  replace_all(out, "\\,", ",");
  replace_all(out, "\\;", ";");
  replace_all(out, "\\\\", "\\");
  return out;
}

std::optional<Invite> parse_invite(std::string_view text) {
  Invite inv;
  bool found = false, inside = false;
  int depth = 0;
  for (const auto& line : unfold_lines(text)) {
    std::size_t colon = std::string::npos;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '"') quoted = !quoted;
      else if (line[i] == ':' && !quoted) {
        colon = i;
        break;
      }
    }
    if (colon == std::string::npos) continue;
    const std::string_view head(line.data(), colon);
    const std::string_view value = std::string_view(line).substr(colon + 1);

    std::string name;
    std::vector<Param> params;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
      auto semi = head.find(';', pos);
      if (semi == std::string_view::npos) semi = head.size();
      const auto piece = head.substr(pos, semi - pos);
      pos = semi + 1;
      if (first) {
        name = ascii_upper(trim(piece));
        first = false;
        continue;
      }
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      auto v = piece.substr(eq + 1);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      params.push_back({ascii_upper(trim(piece.substr(0, eq))), std::string(v)});
    }

    if (name == "BEGIN") {
      const auto what = ascii_upper(trim(value));
      // Only the first VEVENT is entered, since found stays true. depth counts components nested
      // in it, such as a VALARM, so that their own DESCRIPTION doesn't overwrite the event's.
      if (what == "VEVENT" && !found) {
        found = inside = true;
        depth = 0;
      } else if (inside) {
        ++depth;
      }
      continue;
    }
    if (name == "END") {
      const auto what = ascii_upper(trim(value));
      if (inside && what == "VEVENT") inside = false;
      else if (inside && depth > 0) --depth;
      continue;
    }
    if (name == "METHOD") {
      if (!inside) inv.method = ascii_upper(trim(value));
      continue;
    }
    if (!inside || depth != 0) continue;

    const auto trimmed = trim(value);
    if (name == "UID") {
      inv.uid = strip_control_chars(trimmed);
      if (trimmed.empty() || has_control_chars(trimmed)) inv.unsafe = true;
    } else if (name == "DTSTART" || name == "DTEND") {
      if (name == "DTSTART") {
        const auto* kind = first_param(params, "VALUE");
        // Without a VALUE parameter the length decides: YYYYMMDD has 8 characters and means a
        // whole day.
        inv.all_day = kind ? ascii_iequals(*kind, "DATE") : trimmed.size() == 8;
        inv.tzid.reset();
        if (const auto* tz = first_param(params, "TZID")) {
          inv.tzid = strip_control_chars(*tz);
          if (has_control_chars(*tz) || tz->find_first_of("\";:,") != std::string::npos) inv.unsafe = true;
        }
      }
      if (has_control_chars(trimmed) || !is_ics_datetime(trimmed)) inv.unsafe = true;
      (name == "DTSTART" ? inv.dtstart : inv.dtend) = strip_control_chars(trimmed);
    } else if (name == "SUMMARY") {
      inv.summary = ics_unescape_text(value);
    } else if (name == "LOCATION") {
      auto v = ics_unescape_text(value);
      inv.location = v.empty() ? std::nullopt : std::optional(std::move(v));
    } else if (name == "DESCRIPTION") {
      auto v = ics_unescape_text(value);
      inv.description = v.empty() ? std::nullopt : std::optional(std::move(v));
    } else if (name == "SEQUENCE") {
      inv.sequence = parse_sequence(value);
    } else if (name == "STATUS") {
      if (ascii_iequals(trimmed, "CANCELLED")) inv.cancelled = true;
    } else if (name == "ORGANIZER") {
      inv.organizer = parse_party(params, value);
      // The reply is addressed to the organizer, so a bad one blocks answering; a bad attendee
      // below is just left out.
      if (!inv.organizer) inv.unsafe = true;
    } else if (name == "ATTENDEE") {
      if (auto party = parse_party(params, value)) inv.attendees.push_back(std::move(*party));
    }
  }
  if (!found) return std::nullopt;
  if (inv.method == "CANCEL") inv.cancelled = true;
  // Has to wait for the last line, since METHOD and STATUS may come after the values they affect.
  inv.rsvpable = inv.method == "REQUEST" && inv.organizer && inv.uid && inv.dtstart && !inv.cancelled && !inv.unsafe;
  return inv;
}

}  // namespace tevra
