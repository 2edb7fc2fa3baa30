#pragma once
// Unicode case mapping over UTF-8 text (ICU, root locale).
#include <string>
#include <string_view>

namespace tevra {

// The full Unicode lowercase mapping, with the final-sigma rule. Invalid UTF-8 sequences become U+FFFD.
[[nodiscard]] std::string to_lower_unicode(std::string_view text);

}  // namespace tevra
