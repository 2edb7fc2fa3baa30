#pragma once
// The one-line preview of a message for the reader pane.
#include <string>
#include <string_view>

namespace tevra {

inline constexpr std::size_t kPreviewChars = 140;

// The first line that says something: quoted lines, blank lines, sign-offs and
// bare greetings are skipped, a short greeting before a comma, colon or
// exclamation mark is dropped; white space folded, cut to 140 characters.
// The subject when no line qualifies.
[[nodiscard]] std::string message_preview(std::string_view source, std::string_view subject);

}  // namespace tevra
