/*
 * Builds an IMAP command as a list of segments, each being text optionally followed by a literal.
 * Arguments are checked before anything is appended, so a refused one leaves the segments
 * unchanged and only the first error is kept.
 */
#include "net/imap/command.h"

namespace tevra::imap {

namespace {
bool has_line_break_or_nul(std::string_view s) {
  // The explicit length keeps the NUL in the search set; a plain C string would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}
}  // namespace

std::optional<std::string> quote_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n' || c == '\0' || u >= 0x80) return std::nullopt;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void Command::separate() {
  Segment& last = segments_.back();
  if (!last.literal && last.text.empty()) return;
  if (last.literal) {
    // Text precedes its segment's literal, so whatever follows a literal needs a new segment:
    // LOGIN, a 5-byte literal, then x gives "LOGIN " with the literal, then " x".
    segments_.push_back(Segment{" ", std::nullopt});
  } else {
    last.text.push_back(' ');
  }
}

Command& Command::atom(std::string_view text) {
  if (has_line_break_or_nul(text)) {
    if (!error_) error_ = "line break or NUL in a command argument";
    return *this;
  }
  separate();
  segments_.back().text.append(text);
  return *this;
}

Command& Command::astring(std::string_view text) {
  if (has_line_break_or_nul(text)) {
    if (!error_) error_ = "line break or NUL in a string argument";
    return *this;
  }
  if (auto q = quote_string(text)) {
    separate();
    segments_.back().text.append(*q);
    return *this;
  }
  // Only bytes from 0x80 up get here, since line breaks and NUL were refused above.
  return literal(text);
}

Command& Command::literal(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) {
    if (!error_) error_ = "NUL in a literal";
    return *this;
  }
  separate();
  segments_.back().literal = std::string(bytes);
  return *this;
}

std::string Command::redacted() const {
  std::string out;
  for (const Segment& s : segments_) {
    out += s.text;
    if (s.literal) out += "{" + std::to_string(s.literal->size()) + "}";
  }
  return out;
}

}  // namespace tevra::imap
