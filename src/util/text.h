#pragma once
// Unicode helpers over UTF-8 text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra {

// True when `text` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Removes Unicode White_Space characters from both ends (the text must be valid UTF-8).
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not split a UTF-8 sequence.
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// `bytes` as UTF-8 text: each ill-formed sequence becomes U+FFFD, the rest is kept as it is.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// C0 and C1 control characters and DEL (U+0000-U+001F, U+007F-U+009F).
[[nodiscard]] inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Appends one code point as UTF-8; NUL, surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// Decodes %XX escapes; a cut-short or non-hexadecimal escape, or a result that is not UTF-8, gives none.
[[nodiscard]] std::optional<std::string> percent_decode_strict(std::string_view text);

// The lines of `text` split at LF, each without its LF or a CR before it; no empty last line.
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

// A double-quoted string with backslash escapes (\" \\ \n \r \t, other controls as \u{hex}), so an odd
// value reads plainly in an error or a log line.
[[nodiscard]] std::string debug_quoted(std::string_view text);

// Equal when compared with ASCII letters folded to one case (other bytes as
// they are). Inline: protocol readers use it without the rest of this module.
[[nodiscard]] inline bool ascii_iequals(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// `text` begins with `prefix`, ASCII letters compared in either case.
[[nodiscard]] inline bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace tevra
