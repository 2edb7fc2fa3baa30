#pragma once
// Pieces of serving attachments and raw messages to the page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mail/store/mail_store.h"

namespace tevra {

// Section numbers: 1 to 4 digits per dot-separated segment, no segment "0".
[[nodiscard]] bool is_valid_part_id(std::string_view part);
// Optional sign and decimal digits within the signed 64-bit range.
[[nodiscard]] std::optional<std::int64_t> parse_attachment_id(std::string_view text);
// Only letters, digits and "/+.-" survive, so nothing else reaches a data URL.
[[nodiscard]] std::string data_url_media_type(std::string_view mime);
// Small images (not SVG) and PDFs are handed to the page inline as well.
[[nodiscard]] bool wants_data_url(std::string_view mime, std::uint64_t size);

struct AttachmentMeta {
  std::string account_id;
  std::string mime;
  std::string filename;
};
// The attachment when it belongs to a message of that thread.
[[nodiscard]] StoreResult<std::optional<AttachmentMeta>> load_attachment_meta(MailStore& store,
                                                                              std::int64_t attachment_id,
                                                                              std::string_view thread_id);

// How much of a raw message is shown.
inline constexpr std::size_t kRawMessageShown = 4'194'304;
// The first 4 MiB of a message as UTF-8 (invalid sequences replaced), with a
// marker when cut.
[[nodiscard]] std::string raw_message_text(std::string_view raw);

}  // namespace tevra
