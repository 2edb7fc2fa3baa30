/*
 * Builds the answer to an invitation: the iCalendar REPLY text and the mail draft that carries it.
 * check_rsvp_safe has to pass first, because build_rsvp_reply writes dates and addresses unescaped
 * and doesn't test them itself. That function collects logical lines, escaping text and parameter
 * values as it goes, and leaves line length and line ends to fold_ics_lines. build_rsvp_draft
 * takes finished calendar text and wraps the mail around it; words supplies the matching status,
 * subject and sentence.
 */
#include "mail/invite/rsvp_reply.h"

#include <chrono>
#include <fmt/format.h>

namespace tevra {
namespace {

struct Words {
  std::string_view partstat, subject, verb;
};

Words words(RsvpAnswer a) {
  switch (a) {
    case RsvpAnswer::Accept: return {"ACCEPTED", "Accepted", "accepted"};
    case RsvpAnswer::Maybe: return {"TENTATIVE", "Tentative", "tentatively accepted"};
    case RsvpAnswer::Decline: return {"DECLINED", "Declined", "declined"};
  }
  return {"ACCEPTED", "Accepted", "accepted"};
}

std::string_view trim_space(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string utc_stamp(std::int64_t ms) {
  using namespace std::chrono;
  // Integer division rounds toward zero, so negative values are shifted to round down: -1 ms gives
  // second -1, day -1 and remainder 86399, which prints as 19691231T235959Z.
  const std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const std::int64_t rem = secs - days * 86400;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), rem / 3600,
                     rem / 60 % 60, rem % 60);
}

// Takes the length from the lead byte. A stray continuation byte counts as 1, so fold_ics_lines
// moves forward on invalid UTF-8 too.
std::size_t utf8_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 6) return 2;
  if ((c >> 4) == 14) return 3;
  if ((c >> 3) == 30) return 4;
  return 1;
}

}  // namespace

std::optional<RsvpAnswer> parse_rsvp_answer(std::string_view text) {
  if (text == "accept") return RsvpAnswer::Accept;
  if (text == "maybe") return RsvpAnswer::Maybe;
  if (text == "decline") return RsvpAnswer::Decline;
  return std::nullopt;
}

std::string_view rsvp_partstat(RsvpAnswer answer) { return words(answer).partstat; }

Status check_rsvp_safe(const Invite& inv, std::string_view account_address) {
  // rsvpable alone isn't relied on: the values are tested again, so an Invite changed after
  // parsing can still be refused. The presence tests come first because the later ones read
  // through the optionals.
  const bool ok = inv.rsvpable && inv.organizer && inv.uid && inv.dtstart && is_ics_datetime(*inv.dtstart) &&
                  (!inv.dtend || is_ics_datetime(*inv.dtend)) && (!inv.tzid || !has_control_chars(*inv.tzid)) &&
                  is_valid_address(inv.organizer->email) && is_valid_address(trim_space(account_address)) &&
                  !has_control_chars(*inv.uid);
  if (!ok) return fail(kInviteNotRsvpable);
  return {};
}

std::string ics_escape_text(std::string_view text) {
  std::string lf;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      lf.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      lf.push_back(text[i]);
    }
  }
  // strip_control_chars would remove line breaks too, so the text is cleaned piece by piece
  // between them and each break is put back.
  std::string clean;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= lf.size(); ++i) {
    if (i == lf.size() || lf[i] == '\n') {
      clean += strip_control_chars(std::string_view(lf).substr(start, i - start));
      if (i < lf.size()) clean.push_back('\n');
      start = i + 1;
    }
  }
  // Escaping is one pass over the cleaned text, so the backslashes it adds aren't escaped again:
  // a;b\c becomes a\;b\\c.
  std::string out;
  for (char c : clean) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A double quote inside would end the quoted form early, so quotes are dropped before the outer
// pair is added: Ops, "East" becomes "Ops, East".
std::string ics_param_value(std::string_view text) {
  std::string out;
  for (char c : strip_control_chars(text)) {
    if (c != '"') out.push_back(c);
  }
  if (out.find_first_of(":;,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

std::string ics_date_line(const Invite& inv, std::string_view name, std::string_view value) {
  // A whole day is a date without a zone, so all_day wins over tzid.
  if (inv.all_day) return fmt::format("{};VALUE=DATE:{}", name, value);
  if (inv.tzid) return fmt::format("{};TZID={}:{}", name, ics_param_value(*inv.tzid), value);
  return fmt::format("{}:{}", name, value);
}

std::string fold_ics_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size();) {
      const auto n = std::min(utf8_len(static_cast<unsigned char>(line[i])), line.size() - i);
      // The limit is 75 bytes without the line end, and the leading space of a continuation counts
      // as one: 160 ASCII characters split into 75, 74 and 11. Moving by whole characters keeps a
      // valid UTF-8 sequence from being cut in two.
      if (width + n > 75) {
        out += "\r\n ";
        width = 1;
      }
      out.append(line, i, n);
      width += n;
      i += n;
    }
    out += "\r\n";
  }
  return out;
}

std::string build_rsvp_reply(const Invite& inv, RsvpAnswer answer, std::string_view account_address,
                             std::int64_t now_ms) {
  std::vector<std::string> lines{"BEGIN:VCALENDAR", "PRODID:-//Tevra//Mail//EN", "VERSION:2.0", "METHOD:REPLY",
                                 "BEGIN:VEVENT"};
  lines.push_back("UID:" + ics_escape_text(inv.uid.value_or("")));
  lines.push_back(fmt::format("SEQUENCE:{}", inv.sequence));
  lines.push_back("DTSTAMP:" + utc_stamp(now_ms));
  lines.push_back(ics_date_line(inv, "DTSTART", inv.dtstart.value_or("")));
  if (inv.dtend) lines.push_back(ics_date_line(inv, "DTEND", *inv.dtend));
  if (!inv.summary.empty()) lines.push_back("SUMMARY:" + ics_escape_text(inv.summary));
  std::string organizer = "ORGANIZER";
  if (inv.organizer && inv.organizer->name) organizer += ";CN=" + ics_param_value(*inv.organizer->name);
  organizer += ":mailto:" + (inv.organizer ? inv.organizer->email : std::string());
  lines.push_back(std::move(organizer));
  lines.push_back(fmt::format("ATTENDEE;PARTSTAT={}:mailto:{}", words(answer).partstat, trim_space(account_address)));
  lines.emplace_back("END:VEVENT");
  lines.emplace_back("END:VCALENDAR");
  return fold_ics_lines(lines);
}

DraftDoc build_rsvp_draft(const Invite& inv, RsvpAnswer answer, std::string_view account_address,
                          const std::optional<std::string>& message_id, std::string calendar_reply) {
  const auto w = words(answer);
  DraftDoc doc;
  doc.from_addr = std::string(account_address);
  if (inv.organizer) doc.to.push_back(inv.organizer->email);
  // Outside text never reaches a header with a line break in it.
  doc.subject = strip_control_chars(fmt::format("{}: {}", w.subject, inv.summary));
  doc.text = fmt::format("{} has {} this invitation.", account_address, w.verb);
  if (message_id) {
    auto clean = strip_control_chars(*message_id);
    // An id with nothing left after cleaning leaves in_reply_to untouched rather than setting it
    // to an empty value.
    if (!clean.empty()) doc.in_reply_to = std::move(clean);
  }
  doc.calendar_reply = std::move(calendar_reply);
  return doc;
}

}  // namespace tevra
