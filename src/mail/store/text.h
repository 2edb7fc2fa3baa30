#pragma once
// Unicode helpers for the store's texts (UTF-8 in, UTF-8 out). Cuts always
// fall on character boundaries; invalid bytes count as one character each.
#include <cstddef>
#include <string>
#include <string_view>

namespace tevra::text {

// True for characters with the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c);
// Alphabetic or numeric (Nd, Nl, No).
[[nodiscard]] bool is_alphanumeric(char32_t c);

// Without White_Space characters at both ends.
[[nodiscard]] std::string_view trim(std::string_view s);
// Full Unicode lower-casing, independent of locale.
[[nodiscard]] std::string to_lower(std::string_view s);
// Every run of white space turned into one blank; ends trimmed.
[[nodiscard]] std::string fold_white_space(std::string_view s);
// The first `n` characters.
[[nodiscard]] std::string_view cut_chars(std::string_view s, std::size_t n);
// The number of white-space-separated words.
[[nodiscard]] std::size_t word_count(std::string_view s);

// Decodes the character at `i` and advances `i` past it; an invalid byte
// decodes as U+FFFD and advances by one.
[[nodiscard]] char32_t next_char(std::string_view s, std::size_t& i);

}  // namespace tevra::text
