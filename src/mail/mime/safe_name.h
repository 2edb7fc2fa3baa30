#pragma once
// Attachment names come from the sender (a header parameter, decoded), and the page offers them as
// the name of the file it saves: only a plain file name may get through, never a path.
#include <string>
#include <string_view>

namespace tevra::mime {

inline constexpr std::size_t kMaxAttachmentNameBytes = 255;  // a file name on Linux file systems

// The name's last path component (after the last "/" or "\"), with control characters and
// direction marks dropped, white space and dots at its start and white space at its end removed,
// invalid UTF-8 replaced by U+FFFD, and cut to 255 bytes at a character boundary (the extension
// kept when short); `fallback` when nothing is left. "../../.bashrc" gives "bashrc".
[[nodiscard]] std::string safe_attachment_name(std::string_view name, std::string_view fallback);

// The name of a part that has none: "attachment." and the text after the last "/" of its lower-case
// media type (the whole type when it has no "/"), such as attachment.png.
[[nodiscard]] std::string default_attachment_name(std::string_view mime);

}  // namespace tevra::mime
