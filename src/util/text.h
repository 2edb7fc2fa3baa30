#pragma once
// Unicode helpers over UTF-8 text.
#include <string>
#include <string_view>

namespace tevra {

// True when `text` is well-formed UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Removes Unicode White_Space characters from both ends (the text must be valid UTF-8).
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not split a UTF-8 sequence.
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace tevra
