#include "calendar/ics_check.h"

#include <optional>
#include <string>
#include <vector>

#include "util/text.h"

namespace tevra::calendar {

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value after `name` ":" when the line is that property (names fold case).
std::optional<std::string_view> value_of(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  if (!ascii_iequals(line.substr(0, name.size()), name)) return std::nullopt;
  return line.substr(name.size() + 1);
}

}  // namespace

Status check_ics_feed(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (blank(text)) return fail("empty_body");
  const std::vector<std::string_view> lines = split_lines(text);
  std::vector<std::string> open;
  bool closed_one = false;
  // Before the first calendar the text is not one; after a closed one, stray text is damage.
  const auto outside = [&]() { return fail(closed_one ? "malformed" : "not_icalendar"); };
  std::string unfolded;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (i + 1 < lines.size() && (lines[i + 1].starts_with(' ') || lines[i + 1].starts_with('\t'))) {
      // A folded line continues on the lines that begin with a blank.
      unfolded.assign(line);
      while (i + 1 < lines.size() && (lines[i + 1].starts_with(' ') || lines[i + 1].starts_with('\t'))) {
        unfolded.append(lines[++i].substr(1));
      }
      line = unfolded;
    }
    line = trim_end(line);
    if (line.empty()) continue;
    if (auto begin = value_of(line, "BEGIN")) {
      if (open.empty() && !ascii_iequals(*begin, "VCALENDAR")) return outside();
      if (begin->empty()) return fail("malformed");
      if (open.size() >= kIcsMaxDepth) return fail("too_deep");
      open.emplace_back(*begin);
    } else if (auto end = value_of(line, "END")) {
      if (open.empty()) return outside();
      if (!ascii_iequals(*end, open.back())) {
        // The last line cut short ("END:VCALE") is a cut, not a mismatch.
        const bool cut = i + 1 == lines.size() && !text.ends_with('\n') && ascii_istarts_with(open.back(), *end);
        return fail(cut ? "incomplete" : "malformed");
      }
      open.pop_back();
      if (open.empty()) closed_one = true;
    } else if (open.empty()) {
      return outside();
    }
  }
  if (!open.empty()) return fail("incomplete");
  return {};
}

}  // namespace tevra::calendar
