#pragma once
// A draft turned into the bytes of a MIME message (CRLF line ends, 7-bit clean), the envelope
// recipients of a draft, and the Message-ID read back from stored bytes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/drafts/draft_doc.h"
#include "util/result.h"

namespace tevra::send {

// Errors: "missing_recipients", "invalid_from:<addr>:<reason>", "invalid_address:<text>:<reason>",
// "attachment_unreadable:<filename>:<reason>", "invalid_header:<name>" (a value with CR or LF; in
// Message-ID, In-Reply-To and References also any other control byte or a byte outside ASCII).
// `date_ms` is the Date header's time (the build time when not given).
[[nodiscard]] Result<std::string> build_mime_message(const DraftDoc& doc, bool require_recipients,
                                                     const std::filesystem::path& mail_root,
                                                     std::optional<std::int64_t> date_ms = std::nullopt);

// to, cc then bcc, display names dropped, repeated addresses (ASCII case ignored) once.
[[nodiscard]] Result<std::vector<std::string>> envelope_recipients(const DraftDoc& doc);

// The value of the first Message-ID header of the header block; nothing when it is empty.
[[nodiscard]] std::optional<std::string> header_message_id(std::string_view raw);

// The id in angle brackets (trimmed; unchanged when already bracketed).
[[nodiscard]] std::string bracket_message_id(std::string_view text);

// The RFC 5322 date of a UTC time in milliseconds ("Mon, 14 Dec 2026 06:38:19 +0000").
[[nodiscard]] std::string rfc5322_date(std::int64_t ms);

}  // namespace tevra::send
