#pragma once
// The nesting bound of MIME messages. The MIME parser builds one level of objects per nested
// multipart or attached message, and scans every content line against every open boundary, so
// a message nested thousands deep costs stack and time out of all proportion to its size. Such a
// message is cut before the parser sees it: the part at depth kMaxMimeDepth that would nest
// further is handed over as an opaque application/octet-stream part (an attachment), and the
// parts above it, before and after, stay as they were.
#include <optional>
#include <string>
#include <string_view>

namespace tevra::mime {

// Levels below the message's root part; no mail a person writes comes near it.
inline constexpr int kMaxMimeDepth = 100;

// The bytes with every multipart or message/* part at depth kMaxMimeDepth made opaque (its
// Content-Type replaced); none when nothing nests that deep. The root part is depth 0.
[[nodiscard]] std::optional<std::string> bound_nesting(std::string_view raw);

}  // namespace tevra::mime
