#pragma once
// Where the quoted or forwarded part of a message begins, and how many
// tracking images its HTML holds. Pure functions, each a few linear scans.
#include <cstddef>
#include <optional>
#include <string_view>

namespace tevra::mime {

// Plain text: byte offset of the first quote, signature or forward line that
// follows some text of the sender's own; none otherwise.
[[nodiscard]] std::optional<std::size_t> quote_start(std::string_view text);

// HTML: offset of the earliest known quote marker, when something other than
// tags, white space and &nbsp; precedes it.
[[nodiscard]] std::optional<std::size_t> html_quote_offset(std::string_view html);

// Number of 1x1 or known tracking images among the img tags.
[[nodiscard]] std::size_t count_trackers(std::string_view html);

// The (lower-case) tag sets `name` to one pixel: ="1", ='1', =1 and a space, :1px or : 1px.
[[nodiscard]] bool has_pixel_size(std::string_view tag, std::string_view name);

}  // namespace tevra::mime
