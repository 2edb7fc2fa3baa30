/*
 * Walks UTF-8 text one character at a time and builds trimming, blank folding, cutting and word
 * counting on that. next_char is the shared step: it decodes at an index and moves the index on,
 * so the loops only have to compare it with the size. Character classes and lower-casing come from
 * ICU.
 */
#include "mail/store/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tevra::text {

// Needs i < s.size(), since U8_NEXT reads the byte at i unchecked. For "é" i goes from 0 to 2; a
// cut-off sequence E2 82 takes two calls and gives U+FFFD twice.
char32_t next_char(std::string_view s, std::size_t& i) {
  UChar32 c = 0;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  if (c < 0) {
    // U8_NEXT skips a whole ill-formed sequence; step one byte so cuts stay exact.
    i += 1;
    return 0xFFFD;
  }
  i = static_cast<std::size_t>(pos);
  return static_cast<char32_t>(c);
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(u);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    if (!is_white_space(next_char(s, j))) break;
    start = j;
  }
  // Find the end of the last non-white character.
  std::size_t end = start, i = start;
  // Runs forward, as next_char cannot step back: for " a b " end becomes 2, then 4, and the result
  // is "a b".
  while (i < s.size()) {
    char32_t c = next_char(s, i);
    if (!is_white_space(c)) end = i;
  }
  return s.substr(start, end - start);
}

std::string to_lower(std::string_view s) {
  // Invalid bytes become U+FFFD here, so the result can differ in length from the input.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string fold_white_space(std::string_view s) {
  std::string out;
  bool pending_blank = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = next_char(s, i);
    if (is_white_space(c)) {
      // A blank is owed only once text is out, and is paid only before further text, which trims
      // both ends: " a  b " gives "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

std::string_view cut_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) (void)next_char(s, i);
  return s.substr(0, i);
}

std::size_t word_count(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_white_space(next_char(s, i))) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

}  // namespace tevra::text
